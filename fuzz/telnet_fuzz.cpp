// The Telnet client's input side under whatever a server may send.
//
// Input layout: byte 0 picks where the input is cut (a cut every that many
// bytes, 0 for none), the rest is what the server sends.  The data taken out
// must be what a plain reading of the Telnet rules gives, whatever the cuts;
// the answers and the state reached must not depend on them either; the
// answers are whole negotiations only; and data escaped for sending come back
// unchanged through a fresh client.  Every piece is a heap block of exactly
// its size, decoded in place, so that AddressSanitizer sees any byte read or
// written outside it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "check.h"
#include "telnet.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace telnet;

// The data of a server's stream by the rules, written out anew: IAC IAC is a
// data 0xFF; IAC and a verb take one option byte; IAC SB runs to IAC SE, or to
// IAC and any other command, which then counts as a command; any other command
// after IAC is two bytes.
Bytes plain_data(const unsigned char* in, std::size_t len) {
    Bytes out;
    std::size_t i = 0;
    auto verb = [](unsigned char b) { return b == DO || b == DONT || b == WILL || b == WONT; };
    while (i < len) {
        if (in[i] != IAC) {
            out.push_back(in[i++]);
            continue;
        }
        if (i + 1 >= len)
            break;
        unsigned char c = in[i + 1];
        if (c == IAC) {
            out.push_back(IAC);
            i += 2;
        } else if (verb(c)) {
            i += 3;
        } else if (c == SB) {
            i += 2;
            for (;;) {
                if (i >= len)
                    return out;
                if (in[i] != IAC) {
                    ++i;
                    continue;
                }
                if (i + 1 >= len)
                    return out;
                if (in[i + 1] == IAC) {
                    i += 2;
                    continue;
                }
                if (in[i + 1] == SE)
                    i += 2;
                // Any other command after IAC is read as such: the outer loop
                // takes it from its IAC.
                break;
            }
        } else {
            i += 2;
        }
    }
    return out;
}

struct Run {
    Bytes data;
    Bytes answers;
    Client client;
};

void feed(Run& r, const unsigned char* in, std::size_t len, std::size_t step) {
    std::size_t from = 0;
    while (from < len) {
        std::size_t n = step == 0 ? len - from : std::min(step, len - from);
        auto piece = std::make_unique<unsigned char[]>(n);
        std::memcpy(piece.get(), in + from, n);
        std::size_t got = r.client.receive(piece.get(), n, piece.get());
        CHECK(got <= n, "more data than input");
        r.data.insert(r.data.end(), piece.get(), piece.get() + got);
        const Bytes& out = r.client.output();
        r.answers.insert(r.answers.end(), out.begin(), out.end());
        r.client.clearOutput();
        from += n;
    }
}

bool same_state(const Client& a, const Client& b) {
    for (unsigned char o : {BINARY, COM_PORT, static_cast<unsigned char>(1)})
        if (a.local(o) != b.local(o) || a.remote(o) != b.remote(o))
            return false;
    for (unsigned c = 0; c < comport::commands; ++c)
        if (a.acks().count[c] != b.acks().count[c] || a.acks().value[c] != b.acks().value[c])
            return false;
    return a.subnegotiations() == b.subnegotiations() && a.commands() == b.commands() &&
           a.modemState() == b.modemState() && a.lineState() == b.lineState();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t step = data[0];
    const unsigned char* in = data + 1;
    const std::size_t len = size - 1;

    Run whole, cut, single;
    whole.client.open();
    cut.client.open();
    single.client.open();
    for (Run* r : {&whole, &cut, &single})
        r->client.clearOutput();
    feed(whole, in, len, 0);
    feed(cut, in, len, step);
    feed(single, in, len, 1);
    SHOW("%zu bytes cut every %zu: %zu data, %zu answer bytes\n", len, step, whole.data.size(),
         whole.answers.size());

    CHECK(whole.data == plain_data(in, len), "data differ from the rules: " + hex(whole.data));
    for (const Run* r : {&cut, &single}) {
        CHECK(r->data == whole.data, "data depend on the cuts: " + hex(r->data));
        CHECK(r->answers == whole.answers, "answers depend on the cuts: " + hex(r->answers));
        CHECK(same_state(r->client, whole.client), "state depends on the cuts");
    }
    CHECK(whole.answers.size() % 3 == 0, "answers are not whole negotiations: " + hex(whole.answers));
    for (std::size_t i = 0; i < whole.answers.size(); i += 3) {
        const unsigned char v = whole.answers[i + 1];
        CHECK(whole.answers[i] == IAC && (v == DO || v == DONT || v == WILL || v == WONT),
              "answer is no negotiation: " + hex(whole.answers));
    }

    // Escaped for sending, the data come back as they were, with no answer.
    Bytes escaped(escaped_size(whole.data.data(), whole.data.size()));
    CHECK(escape(whole.data.data(), whole.data.size(), escaped.data()) == escaped.size(), "escape count");
    Run back;
    feed(back, escaped.data(), escaped.size(), step);
    CHECK(back.data == whole.data, "escaped data do not come back");
    CHECK(back.answers.empty() && back.client.subnegotiations() == 0, "escaped data read as commands");
    return 0;
}
