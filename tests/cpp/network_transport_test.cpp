// The TCP and Telnet transports over real loopback connections, with the
// server's side played by the test (a thread where the client waits for it).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "line_io.h"
#include "net_url.h"
#include "socket_transport.h"
#include "tcp_connect.h"
#include "telnet.h"
#include "telnet_transport.h"

using Bytes = std::vector<unsigned char>;
using namespace telnet;

namespace {

// A listening socket on 127.0.0.1 and the server's side of one connection.
struct Server {
    // The name has the rfc2217 scheme even for the plain SocketTransport tests; connecting needs
    // the host and port from it.
    Server() : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &size), 0);
        EXPECT_EQ(::listen(listener.get(), 1), 0);
        name = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    // The kernel completes the handshake through the listen queue, so one thread can call this and
    // then accept(). The other way round, accept() would block with nobody left to connect.
    Descriptor connect() { return net::connect_tcp(net::parse_url(name), name, 3000); }
    // Holds one connection only: a second call would overwrite the descriptor in peer without
    // closing it.
    void accept() { peer = ::accept(listener.get(), nullptr, nullptr); }
    // peer is a bare descriptor, so a test that closes it early sets it to -1; otherwise it would
    // be closed twice.
    ~Server() {
        if (peer >= 0)
            ::close(peer);
    }
    // MSG_NOSIGNAL turns a send to a closed connection into an error, where SIGPIPE would end the
    // whole test program. A failed assertion returns from this function only, not from the test.
    void send(const Bytes& b) const { ASSERT_EQ(::send(peer, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    // Bytes until n have come (or 5 s pass).
    Bytes receive(std::size_t n) const {
        // The result can be longer than n, since one recv takes up to 512 bytes. Callers that
        // compare the whole result therefore also notice surplus bytes that came along.
        Bytes got;
        const line::Nanos end = line::now() + 5000 * line::ms;
        while (got.size() < n && line::now() < end) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            unsigned char buf[512];
            ssize_t r = ::recv(peer, buf, sizeof buf, 0);
            // The end of the stream or an error ends the wait early; the caller gets what has come
            // so far and must judge it.
            if (r <= 0)
                break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    Descriptor listener;
    std::string name;
    int peer = -1;
};

// Builds one COM-PORT subnegotiation. A 0xFF in the value is doubled, since a single one would be
// read as the start of a Telnet command: the value 0x01 0xFF goes out as 0x01 0xFF 0xFF before the
// closing IAC SE.
Bytes sub(unsigned char code, Bytes value) {
    Bytes b = {IAC, SB, COM_PORT, code};
    for (unsigned char v : value) {
        b.push_back(v);
        if (v == IAC)
            b.push_back(IAC);
    }
    b.insert(b.end(), {IAC, SE});
    return b;
}

// What the client must send first, byte for byte: it offers and asks for binary transmission, then
// offers the COM-PORT option.
const Bytes opening = {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT};

// The five settings in the order the client sends them. The rate is four bytes, highest first:
// 115200 is 0x0001C200, sent as 00 01 C2 00. The whole is 38 bytes at that rate, ten for the rate
// and seven for each of the others.
Bytes settings(std::uint32_t rate) {
    Bytes b = sub(1, {Bytes::value_type(rate >> 24), Bytes::value_type(rate >> 16),
                      Bytes::value_type(rate >> 8), Bytes::value_type(rate)});
    for (auto s : {sub(2, {8}), sub(3, {1}), sub(4, {1}), sub(5, {1})})
        b.insert(b.end(), s.begin(), s.end());
    return b;
}

// Turns the client's commands into the server's acknowledgements by adding 100 to each code, so 1
// becomes 101, while the values are echoed unchanged. The loop stops three bytes short of the end
// to keep b[i + 3] inside the buffer.
Bytes acks(Bytes b) {
    for (std::size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == IAC && b[i + 1] == SB && b[i + 2] == COM_PORT)
            b[i + 3] += 100;
    return b;
}

// A Telnet server that agrees to everything, in a thread.
std::unique_ptr<TelnetTransport> open_telnet(Server& server, int rate = 115200) {
    // The transport's constructor does the whole negotiation and waits for answers, so the
    // server's part has to run beside it.
    std::thread play([&] {
        server.accept();
        EXPECT_EQ(server.receive(opening.size()), opening);
        // Each offer gets its consent: DO answers WILL, and WILL answers DO. The client sends its
        // settings only after this.
        server.send({IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COM_PORT});
        Bytes expected = settings(static_cast<std::uint32_t>(rate));
        EXPECT_EQ(server.receive(expected.size()), expected);
        server.send(acks(expected));
    });
    std::unique_ptr<TelnetTransport> t;
    try {
        t = std::make_unique<TelnetTransport>(server.connect(), server.name, rate, line::now() + 3000 * line::ms);
    } catch (...) {
        // Destroying a thread that is still joinable ends the program, so it is joined before the
        // exception goes on.
        play.join();
        throw;
    }
    // After the join only this thread uses server.peer, so the tests can send and receive without
    // locking.
    play.join();
    return t;
}

// Gathers up to len bytes over several reads. A read of nothing does not end the loop, because
// Telnet input may hold only commands; a hang-up does, and so do two seconds without input.
std::size_t read_all(Transport& t, unsigned char* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len && t.wait(line::now() + 2000 * line::ms, line::now()) == Transport::Input::Ready) {
        got += t.read(buf + got, len - got);
        if (t.hungUp())
            break;
    }
    return got;
}

}  // namespace

TEST(SocketTransport, CarriesBytesAsTheyAreAndSeesTheServerGo) {
    Server server;
    SocketTransport t(server.connect(), server.name, 115200);
    server.accept();
    // The 0xFF must arrive single here, unlike on the Telnet transport, which doubles it.
    const Bytes frame = {0x01, 0xFF, 0xC0};
    std::size_t done = 0;
    line::Deadline d(100 * line::ms);
    t.write(frame.data(), frame.size(), done, d);
    EXPECT_EQ(done, frame.size());
    EXPECT_TRUE(t.drain(d));
    EXPECT_EQ(server.receive(3), frame);

    server.send({0x55, 0x66});
    // Waiting first makes sure that the bytes have arrived; a discard before that would find
    // nothing, and they would turn up later as fresh input.
    EXPECT_EQ(t.wait(line::now() + 2000 * line::ms, line::now()), Transport::Input::Ready);
    t.discardInput();
    EXPECT_EQ(t.wait(line::now() + 20 * line::ms, line::now()), Transport::Input::None);
    server.send({0x01, 0x02, 0xFF});
    unsigned char buf[8];
    EXPECT_EQ(read_all(t, buf, 3), 3u);
    EXPECT_EQ(Bytes(buf, buf + 3), Bytes({0x01, 0x02, 0xFF}));

    ::shutdown(server.peer, SHUT_RDWR);
    // The end of the stream first counts as input: wait says Ready, the read returns 0 and notes
    // the hang-up, and only the next wait reports HangUp.
    EXPECT_EQ(t.wait(line::now() + 2000 * line::ms, line::now()), Transport::Input::Ready);
    EXPECT_EQ(t.read(buf, sizeof buf), 0u);
    EXPECT_TRUE(t.hungUp());
    EXPECT_EQ(t.wait(line::now() + 2000 * line::ms, line::now()), Transport::Input::HangUp);
}

TEST(SocketTransport, AServerThatTakesNothingStopsTheWriteAtItsDeadline) {
    Server server;
    SocketTransport t(server.connect(), server.name, 115200);
    server.accept();
    // 16 MiB is meant to be more than the socket buffers on both sides hold, so with a server that
    // never reads the write cannot finish.
    Bytes big(16 << 20, 0x55);
    std::size_t done = 0;
    line::Deadline d(50 * line::ms);
    // Running out of time is no exception here: write returns, and done tells how much was taken.
    t.write(big.data(), big.size(), done, d);
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, big.size());
}

TEST(TelnetTransport, OpensAndDoublesAndUndoubles0xFF) {
    Server server;
    auto t = open_telnet(server, 460800);
    EXPECT_EQ(t->session().acks().value[comport::SET_BAUDRATE], 460800u);
    EXPECT_EQ(t->rate(), 460800);

    // A flush that finds nothing sends nothing: the frame goes alone.
    t->discardInput();
    const Bytes frame = {0x01, 0xFF, 0x10, 0xC0};
    const Bytes doubled = {0x01, 0xFF, 0xFF, 0x10, 0xC0};
    std::size_t done = 0;
    line::Deadline d(100 * line::ms);
    t->write(frame.data(), frame.size(), done, d);
    // done counts the caller's four bytes, not the five that went over the wire.
    EXPECT_EQ(done, frame.size());
    EXPECT_EQ(server.receive(doubled.size()), doubled);

    // Stale data found, or asked for after a failed exchange: the server is
    // asked to purge its input, ahead of the next frame.
    Bytes purged = sub(12, {1});
    // The purge command and the frame are compared as one run of 7 + 5 = 12 bytes, which also
    // proves their order.
    purged.insert(purged.end(), doubled.begin(), doubled.end());
    for (bool stale : {true, false}) {
        if (stale) {
            server.send({0x55, IAC, 241, 0x66});  // data around a NOP
            ASSERT_EQ(t->wait(line::now() + 2000 * line::ms, line::now()), Transport::Input::Ready);
            t->discardInput();
        } else {
            t->discardRemoteInput();
        }
        done = 0;
        // A new deadline for each turn, since the 100 ms of the first one may have passed by now.
        line::Deadline again(100 * line::ms);
        t->write(frame.data(), frame.size(), done, again);
        EXPECT_EQ(server.receive(purged.size()), purged) << (stale ? "stale data" : "asked");
    }

    // Negotiation only: a read of nothing, which is no end of file; the
    // answer goes back at once.
    server.send({IAC, DO, 1, IAC, WILL, 3});
    unsigned char buf[16];
    ASSERT_EQ(t->wait(line::now() + 2000 * line::ms, line::now()), Transport::Input::Ready);
    EXPECT_EQ(t->read(buf, sizeof buf), 0u);
    EXPECT_FALSE(t->hungUp());
    // Both options are declined in kind, DO with WONT and WILL with DONT. No write is called in
    // between, so the answers do not wait for a frame.
    EXPECT_EQ(server.receive(6), Bytes({IAC, WONT, 1, IAC, DONT, 3}));

    // A reply with a doubled 0xFF and a notification in the middle.
    Bytes reply = {0x01, 0x02, IAC, IAC};
    Bytes note = sub(107, {0x30});
    reply.insert(reply.end(), note.begin(), note.end());
    reply.insert(reply.end(), {0x07, 0xC0});
    server.send(reply);
    // Of the 13 bytes sent, five reach the caller: the doubled 0xFF becomes one, and the seven
    // bytes of the notification are taken out.
    EXPECT_EQ(read_all(*t, buf, 5), 5u);
    EXPECT_EQ(Bytes(buf, buf + 5), Bytes({0x01, 0x02, 0xFF, 0x07, 0xC0}));
}

TEST(TelnetTransport, FailuresOfTheOpeningSayWhich) {
    struct Case {
        const char* name;
        Bytes answer;          // to the opening
        bool settings;         // the client goes on to the settings
        Bytes acknowledgement; // to the settings
        const char* message;
        int error;
    };
    Bytes slow = settings(115200);
    // Cutting 14 of the 38 bytes leaves 24, which cover codes 1 to 3. Codes 4 and 5 stay
    // unanswered, and the message names the first of them, SET-STOPSIZE.
    slow.resize(slow.size() - 14);  // all but the last two acknowledgements
    // A wrong or refusing answer carries errno 0, since no system call failed; silence carries
    // ETIMEDOUT.
    const Case cases[] = {
        {"refused", {IAC, DONT, COM_PORT}, false, {}, "The server refused the COM-PORT-OPTION (RFC 2217)", 0},
        {"no answer", {}, false, {}, "No answer to the COM-PORT-OPTION (RFC 2217) within the connect time-out",
         ETIMEDOUT},
        {"wrong rate", {IAC, DO, COM_PORT}, true, acks(settings(9600)),
         "The server did not confirm the rate: it answered SET-BAUDRATE 115200 with 9600", 0},
        {"missing acknowledgement", {IAC, DO, COM_PORT}, true, acks(slow),
         "SET-STOPSIZE not acknowledged within the connect time-out (RFC 2217)", ETIMEDOUT},
    };
    for (const Case& c : cases) {
        Server server;
        // The connection stays open when this script runs out, so the client meets silence and not
        // a hang-up.
        std::thread play([&] {
            server.accept();
            server.receive(opening.size());
            if (!c.answer.empty())
                server.send(c.answer);
            if (c.settings) {
                server.receive(settings(115200).size());
                server.send(c.acknowledgement);
            }
        });
        try {
            // A short deadline, as two of the cases have to wait it out in full.
            TelnetTransport t(server.connect(), server.name, 115200, line::now() + 300 * line::ms);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const link_error::ErrFatal& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
            EXPECT_EQ(e.error(), c.error) << c.name;
            EXPECT_EQ(e.path(), server.name) << c.name;
        }
        // The thread uses server and c by reference, so it must end before either goes out of
        // scope.
        play.join();
    }
}

namespace {

// Closes the server's side with a reset (RST), not an orderly close.
void reset(int& fd) {
    // Lingering switched on with a time of zero makes close drop the connection at once with a
    // reset.
    linger l{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
    ::close(fd);
    // Keeps ~Server from closing the number again, which may belong to another descriptor by then.
    fd = -1;
}

// The error a call throws, as its class, message and errno.
template <class Call>
std::string thrown(Call call, int& error) {
    // error is written only when one of these two is caught, so callers set it beforehand.
    // Exceptions of other types pass through. The disconnection is tried first, so it keeps its
    // own name even if both handlers would fit.
    try {
        call();
    } catch (const link_error::ErrDisconnected& e) {
        error = e.error();
        return std::string("ErrDisconnected: ") + e.what();
    } catch (const link_error::ErrFatal& e) {
        error = e.error();
        return std::string("ErrFatal: ") + e.what();
    }
    return "nothing";
}

}  // namespace

TEST(SocketTransport, AResetAndTheBrokenPipeAfterItAreDisconnections) {
    Server server;
    SocketTransport t(server.connect(), server.name, 115200);
    server.accept();
    server.send({0x87, 0xC0});
    unsigned char buf[8];
    // The data is read out first, so that the next Ready can only come from the reset.
    EXPECT_EQ(read_all(t, buf, 2), 2u);
    reset(server.peer);
    ASSERT_EQ(t.wait(line::now() + 2000 * line::ms, line::now()), Transport::Input::Ready);
    int error = 0;
    EXPECT_EQ(thrown([&] { t.read(buf, sizeof buf); }, error),
              "ErrDisconnected: The server reset the connection");
    EXPECT_EQ(error, ECONNRESET);
    // The kernel tells the reset once; a send afterwards finds a broken pipe.
    const unsigned char frame[] = {0x01, 0x10, 0xC0};
    std::size_t done = 0;
    line::Deadline d(100 * line::ms);
    EXPECT_EQ(thrown([&] { t.write(frame, sizeof frame, done, d); }, error),
              "ErrDisconnected: The server closed the connection");
    EXPECT_EQ(error, EPIPE);
    // The same error can be had as an object, without a failing call to throw it.
    EXPECT_EQ(t.hangUpError().what(), std::string("The server closed the connection"));
}

TEST(SocketTransport, AServerThatGoesWhileASendWaitsIsADisconnection) {
    Server server;
    SocketTransport t(server.connect(), server.name, 115200);
    server.accept();
    Bytes big(16 << 20, 0x55);
    std::thread go([&] {
        // By this time the write has filled the buffers and is waiting for room, which is the
        // state to be tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(server.peer);  // with our bytes unread: the kernel resets
        server.peer = -1;
    });
    std::size_t done = 0;
    // The deadline lies far beyond the server's going at 200 ms. Together with the 5 s limit
    // below, this shows that the disconnection ended the write and not the clock.
    line::Deadline d(10000 * line::ms);
    int error = 0;
    const line::Nanos start = line::now();
    EXPECT_EQ(thrown([&] { t.write(big.data(), big.size(), done, d); }, error),
              "ErrDisconnected: The server reset the connection");
    EXPECT_EQ(error, ECONNRESET);
    EXPECT_LT(line::now() - start, 5000 * line::ms);
    go.join();
}

TEST(SocketTransport, DiscardingInputEndsThoughTheServerKeepsSending) {
    Server server;
    SocketTransport t(server.connect(), server.name, 115200);
    server.accept();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const Bytes chunk(4096, 0x55);
        while (!stop) {
            // The wait is limited to 100 ms so that stop is looked at again even when the client
            // has stopped reading and there is no room to send.
            pollfd p{server.peer, POLLOUT, 0};
            if (::poll(&p, 1, 100) > 0)
                ::send(server.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    });
    ASSERT_EQ(t.wait(line::now() + 2000 * line::ms, line::now()), Transport::Input::Ready);
    const line::Nanos start = line::now();
    // A discard that read until nothing was left could go on as long as the flood does; twenty in
    // a row must each come to an end with input still arriving.
    for (int i = 0; i < 20; ++i)
        t.discardInput();
    EXPECT_LT(line::now() - start, 5000 * line::ms);
    stop = true;
    flood.join();
}

TEST(SocketTransport, KnowsTheRoundTrip) {
    Server server;
    SocketTransport t(server.connect(), server.name, 115200);
    server.accept();
    const unsigned char frame[] = {0x01, 0x10, 0xC0};
    std::size_t done = 0;
    line::Deadline d(100 * line::ms);
    t.write(frame, sizeof frame, done, d);
    EXPECT_EQ(server.receive(3).size(), 3u);
    // Asked only after a frame has been delivered, so that there has been traffic to measure.
    const line::Nanos rtt = t.roundTrip();
    EXPECT_GT(rtt, 0);
    EXPECT_LT(rtt, 1000 * line::ms);  // a loopback, however loaded
}

TEST(TelnetTransport, AServerThatReadsNothingEndsTheLinkAtTheBound) {
    Server server;
    auto t = open_telnet(server);
    // Option requests without end, and nothing of our answers read.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // One chunk holds 1024 requests of three bytes, and each request calls for a three-byte
        // refusal. Since the server never reads, the refusals fill the socket buffers and then
        // pile up in the transport; 65536 bytes are some 21845 of them.
        Bytes requests;
        for (int i = 0; i < 1024; ++i)
            requests.insert(requests.end(), {IAC, DO, 1});
        while (!stop) {
            pollfd p{server.peer, POLLOUT, 0};
            if (::poll(&p, 1, 100) > 0)
                ::send(server.peer, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    });
    unsigned char buf[4096];
    std::string first;
    int error = 0;
    // Only a guard against an endless test; the loop should end with the error long before.
    const line::Nanos end = line::now() + 60000 * line::ms;
    while (first.empty() && line::now() < end) {
        first = thrown([&] {
            if (t->wait(line::now() + 1000 * line::ms, line::now()) == Transport::Input::Ready) {
                // The flood holds commands and no data, so the caller must get no bytes however
                // much is read.
                EXPECT_EQ(t->read(buf, sizeof buf), 0u);
            }
        }, error);
        // A turn without an error gives the word "nothing"; clearing it keeps the loop running
        // until a real error comes.
        if (first == "nothing")
            first.clear();
        // Checked after each turn, the failing one included: the bound is not passed even by the
        // answer that ends the link.
        EXPECT_LE(t->backlogSize(), TelnetTransport::max_backlog);
    }
    stop = true;
    flood.join();
    EXPECT_EQ(first, "ErrFatal: The server reads nothing of what is sent to it: more than 65536 bytes of "
                     "Telnet answers wait for it (RFC 2217)");
    EXPECT_EQ(error, ENOBUFS);
    // The link has ended: everything else says the same.
    const unsigned char frame[] = {0x01, 0x10, 0xC0};
    std::size_t done = 0;
    line::Deadline d(100 * line::ms);
    // A separate variable, so that the first error's number stays as it was while the later calls
    // are checked.
    int again = 0;
    EXPECT_EQ(thrown([&] { t->write(frame, sizeof frame, done, d); }, again), first);
    EXPECT_EQ(thrown([&] { t->wait(line::now(), line::now()); }, again), first);
    EXPECT_EQ(thrown([&] { t->discardInput(); }, again), first);
    EXPECT_EQ(again, ENOBUFS);
}

TEST(TelnetTransport, TheOpeningEndsAtItsDeadlineWhateverTheServerSends) {
    // Data and commands without end, and never an answer to the option.
    for (const Bytes& noise : {Bytes(4096, 0x55), Bytes{IAC, 241}, Bytes{IAC, SB, COM_PORT, 0x55}}) {
        Server server;
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            server.accept();
            // The pattern is repeated to at least 4096 bytes, so that input is always waiting:
            // 2048 times for the two-byte command, 1024 times for the four-byte one. That last
            // pattern opens subnegotiations and never closes one with IAC SE.
            Bytes chunk;
            while (chunk.size() < 4096)
                chunk.insert(chunk.end(), noise.begin(), noise.end());
            while (!stop) {
                pollfd p{server.peer, POLLOUT, 0};
                if (::poll(&p, 1, 100) > 0)
                    ::send(server.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        });
        // Taken before connecting, so the 100 ms cover the connection as well as the negotiation.
        const line::Nanos start = line::now();
        int error = 0;
        EXPECT_EQ(thrown([&] { TelnetTransport t(server.connect(), server.name, 115200, start + 100 * line::ms); },
                         error),
                  "ErrFatal: No answer to the COM-PORT-OPTION (RFC 2217) within the connect time-out");
        EXPECT_EQ(error, ETIMEDOUT);
        // Two seconds of slack for a loaded machine; an opening that looked at the clock only when
        // input ran dry would go far beyond it.
        EXPECT_LT(line::now() - start, 100 * line::ms + 2000 * line::ms);
        stop = true;
        flood.join();
    }
}

TEST(TelnetTransport, AServerThatEndsTheOpeningMayStillHoldThePort) {
    for (bool resets : {true, false}) {
        Server server;
        std::thread play([&] {
            server.accept();
            // The opening is read first, so the client is already waiting for its answer when the
            // connection ends.
            server.receive(opening.size());
            if (resets) {
                reset(server.peer);
            } else {
                // Plain text where Telnet answers are expected must not change the outcome: the
                // error is still about the closed connection.
                server.send({'P', 'o', 'r', 't', ' ', 'b', 'u', 's', 'y', '\r', '\n'});
                ::shutdown(server.peer, SHUT_WR);
            }
        });
        int error = 0;
        // With 3 s to go, the failure has to come from the end of the connection and not from the
        // deadline.
        EXPECT_EQ(thrown([&] { TelnetTransport t(server.connect(), server.name, 115200, line::now() + 3000 * line::ms); },
                         error),
                  std::string("ErrDisconnected: The server ") + (resets ? "reset" : "closed") +
                      " the connection during the opening: the port may still be in use");
        // An orderly close is no system error and leaves errno 0; only the reset brings a number
        // of its own.
        EXPECT_EQ(error, resets ? ECONNRESET : 0);
        play.join();
    }
}
