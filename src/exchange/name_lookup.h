// Looking up a server's name within the opening's time.
//
// The system's resolver has time-outs of its own (5 s a try, twice, by
// default) and no way to be stopped: a name server that never answers would
// hold the opening for as long as it tries.  So the lookup runs on a thread
// of its own, and the opening waits for it no longer than it may take; a
// lookup given up goes on by itself, and frees what it found when it ends.
#pragma once

#include <netdb.h>

#include <memory>
#include <string>

#include "timing.h"

namespace net {

struct Lookup;

// The addresses a lookup found, in the resolver's order; freed when the
// last of the lookup's owners lets go.
class Addresses {
public:
    explicit Addresses(std::shared_ptr<Lookup> lookup);
    const struct addrinfo* first() const;

private:
    std::shared_ptr<Lookup> lookup_;
};

// Looks host up, once, for TCP connections to port (a number), and waits
// for the answer until deadline; timeout_ms is that time, for the message.
// Every address of the name comes back, whichever families this host has
// configured: the caller tries each in turn.  Throws ErrFatal carrying name
// when there is no such name or the lookup fails, and with ETIMEDOUT, naming
// the host, when the lookup has not finished by the deadline.
Addresses resolve(const std::string& host, const std::string& port, const std::string& name,
                  line::Nanos deadline, int timeout_ms);

// The lookups whose threads have not ended yet, those given up included.
int lookups_running();

}  // namespace net
