/*
 * Builds a network path of five namespaces on one machine, from Studio through a router to the
 * Relay and through a second router to Remote, and impairs it with the kernel's own tools. Most
 * steps run ip, tc, nft or sysctl as child processes, through must where a failure has to throw.
 * The constructor builds the links and routes; after that shape sets rate, queue and loss for one
 * direction at one end, and delay puts a TUN device with its own thread into that end's router.
 * The destructor stops those threads before it deletes the namespaces.
 */
#include "support/netns_path.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <tuple>

extern char** environ;

namespace vn::test {

namespace {

struct Ran {
    int status = -1;  // the exit status, -1 when it could not be started
    std::string output;
};

// Runs a command (found in PATH, /usr/sbin or /sbin) with `input` on its standard input and
// its output kept. posix_spawn, so that it is safe while other threads run.
Ran run(std::vector<std::string> args, const std::string& input = {}) {
    Ran r;
    int out[2], in[2];
    // Close-on-exec keeps the pipe ends out of children that other threads start, where a stray
    // write end would hold back end of file. The dup2 copies below lose the flag, so our own child
    // keeps its standard streams.
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int err = ENOENT;
    // The empty prefix searches PATH; the fixed directories follow for a PATH that lacks them.
    for (const char* dir : {"", "/usr/sbin/", "/sbin/", "/usr/bin/"}) {
        const std::string file = std::string(dir) + args[0];
        err = *dir ? posix_spawn(&pid, file.c_str(), &fa, nullptr, argv.data(), environ)
                   : posix_spawnp(&pid, file.c_str(), &fa, nullptr, argv.data(), environ);
        if (err == 0) break;
    }
    // The parent's copies of the child's ends are closed next: with out[1] still open here, the
    // read loop would never reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    if (err != 0) {
        ::close(out[0]);
        ::close(in[1]);
        r.output = args[0] + ": " + std::strerror(err);
        return r;
    }
    std::size_t written = 0;
    // After the input the pipe is closed, which is the end of file that `nft -f -` reads up to.
    while (written < input.size()) {
        const ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
        if (w <= 0) break;
        written += static_cast<std::size_t>(w);
    }
    ::close(in[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // As a shell reports it: a child ended by signal 9 gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// For steps that later ones depend on: any status but 0 throws, with the command line and its
// output, or the status if it printed nothing.
void must(const std::vector<std::string>& args, const std::string& input = {}) {
    const Ran r = run(args, input);
    if (r.status != 0)
        throw std::runtime_error("`" + joined(args) + "` failed: " +
                                 (r.output.empty() ? "status " + std::to_string(r.status) : r.output));
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// One router per end: "lan" faces the end, "wan" the relay.
const char* router_dev(PathWay way) { return way == PathWay::Up ? "wan" : "lan"; }

// Tries out, in a throwaway namespace, what a path needs: a veth pair, a tbf qdisc and a random
// nft drop. Returns the first obstacle found, or an empty string when there is none.
std::string probe() {
    if (::geteuid() != 0) return "not root: network namespaces, tc and nft need root (CAP_NET_ADMIN)";
    for (const char* tool : {"ip", "tc", "nft"}) {
        const Ran r = run({tool, "-V"});
        // Only a tool that could not be started counts as absent; a non-zero exit from -V does
        // not.
        if (r.status < 0) return std::string("no `") + tool + "` command (" + trimmed(r.output) + ")" +
                                 (std::strcmp(tool, "nft") == 0 ? ": install nftables" : ": install iproute2");
    }
    const std::string ns = "vnp-probe-" + std::to_string(::getpid());
    if (const Ran r = run({"ip", "netns", "add", ns}); r.status != 0)
        return "cannot create a network namespace: " + trimmed(r.output);
    // From here on the reason is kept rather than returned, so that the namespace is deleted
    // whatever the outcome.
    std::string why;
    if (const Ran r = run({"ip", "-n", ns, "link", "add", "name", "vnpa", "type", "veth", "peer", "name", "vnpb"}); r.status != 0)
        why = "no veth pairs: " + trimmed(r.output);
    else if (const Ran r2 = run({"tc", "-n", ns, "qdisc", "add", "dev", "vnpa", "root", "tbf", "rate", "64kbit",
                                 "burst", "1600", "limit", "16000"});
             r2.status != 0)
        why = "no tbf qdisc in this kernel: " + trimmed(r2.output);
    else if (const Ran r3 = run({"ip", "netns", "exec", ns, "nft", "-f", "-"},
                                "table inet vnp {\n chain loss {\n  type filter hook forward priority 0;\n"
                                "  numgen random mod 100 < 1 drop\n }\n}\n");
             r3.status != 0)
        why = "nftables cannot drop at random (numgen): " + trimmed(r3.output);
    run({"ip", "netns", "del", ns});
    return why;
}

// Numbers the paths of this process, so that several alive at once have different namespace names.
std::atomic<int> serial{0};

// Namespaces of ours whose process died without removing them (a crash, SIGKILL): named
// vnp-<pid>-... (or vnp-probe-<pid>), and that pid is gone.
void remove_orphans() {
    const Ran r = run({"ip", "netns", "list"});
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // ip may print an id after the name, as in `vnp-42-0-relay (id: 3)`; a line without a
        // space is taken whole.
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind("vnp-", 0) != 0) continue;
        char* end = nullptr;
        const bool probe_ns = name.rfind("vnp-probe-", 0) == 0;
        const long pid = std::strtol(name.c_str() + (probe_ns ? 10 : 4), &end, 10);
        // The number has to end where our names end it: at the dash in vnp-42-0-relay, at the end
        // of vnp-probe-42. Other names, and this process's own, are left alone.
        if (pid <= 0 || *end != (probe_ns ? '\0' : '-') || pid == ::getpid()) continue;
        // Signal 0 delivers nothing and only asks whether the pid exists. A process we may not
        // signal gives EPERM, not ESRCH, and so keeps its namespaces.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) run({"ip", "netns", "del", name});
    }
}

}  // namespace

// A TUN device in a router, and the thread that gives back what it reads from it once each
// packet has waited its time.
struct NetnsPath::DelayLine {
    int fd = -1;
    // Read as each packet arrives: a change applies to later packets, while those already queued
    // keep their due time.
    std::atomic<int> ms{0};
    std::atomic<bool> running{true};
    std::thread thread;

    // Releases only from the front of the queue, so that packets keep their order even when ms is
    // lowered: a new one with an earlier due time still waits for those ahead.
    void loop() {
        using Clock = std::chrono::steady_clock;
        struct Held {
            Clock::time_point due;
            std::vector<std::uint8_t> bytes;
        };
        std::deque<Held> q;
        std::vector<std::uint8_t> buf(65536);
        while (running.load()) {
            auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(20));
            // An empty queue wakes every 20 ms to look at running; otherwise the sleep lasts until
            // the front packet is due, or not at all if it is late.
            if (!q.empty()) wait = std::max(std::chrono::nanoseconds(0), q.front().due - Clock::now());
            // ppoll takes nanoseconds, so a wait of 0.4 ms is not rounded to poll's whole
            // milliseconds.
            const timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
            pollfd p{fd, POLLIN, 0};
            if (::ppoll(&p, 1, &ts, nullptr) > 0) {
                // Each read gives one packet. The descriptor is non-blocking, so the loop ends
                // when the device has no more.
                for (;;) {
                    const ssize_t n = ::read(fd, buf.data(), buf.size());
                    if (n <= 0) break;
                    q.push_back({Clock::now() + std::chrono::milliseconds(ms.load()),
                                 std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
                }
            }
            const auto now = Clock::now();
            while (!q.empty() && q.front().due <= now) {
                // Back in through the device: the router forwards it on by its main table.
                [[maybe_unused]] const ssize_t w = ::write(fd, q.front().bytes.data(), q.front().bytes.size());
                q.pop_front();
            }
        }
    }
};

std::string NetnsPath::delay_unavailable() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("no TUN device (/dev/net/tun: ") + std::strerror(errno) + ")";
    ::close(fd);
    return {};
}

// The first call for an end builds its delay line; later ones only change the time, and a negative
// time counts as 0. Packets of both directions pass through the device, so 20 ms here adds 40 ms
// to a round trip.
void NetnsPath::delay(PathEnd end, int one_way_ms) {
    auto& line = delays_[static_cast<int>(end)];
    if (!line) {
        if (const std::string why = delay_unavailable(); !why.empty()) throw std::runtime_error(why);
        const PathNode router = end == PathEnd::Studio ? PathNode::StudioRouter : PathNode::RemoteRouter;
        auto made = std::make_unique<DelayLine>();
        {
            // The device belongs to the namespace its file was opened in.
            Inside in(*this, router);
            made->fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ifreq ifr{};
            // A TUN device carries bare IP packets, and IFF_NO_PI leaves out the extra header
            // before each one.
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strncpy(ifr.ifr_name, "delay", IFNAMSIZ - 1);
            if (made->fd < 0 || ::ioctl(made->fd, TUNSETIFF, &ifr) != 0) {
                // Taken before close, which may change errno.
                const std::string why = std::strerror(errno);
                if (made->fd >= 0) ::close(made->fd);
                throw std::runtime_error("cannot make the delay line's TUN device: " + why);
            }
        }
        try {
            // What arrives from either side goes through the device first.
            must({"ip", "-n", ns(router), "link", "set", "delay", "up"});
            // Table 100 sends everything to the device, and the rules apply it only to what enters
            // by lan or wan. Packets written back enter by the device itself, match neither rule
            // and so do not go round again.
            must({"ip", "-n", ns(router), "route", "add", "default", "dev", "delay", "table", "100"});
            for (const char* dev : {"lan", "wan"}) must({"ip", "-n", ns(router), "rule", "add", "iif", dev, "lookup", "100"});
        } catch (...) {
            ::close(made->fd);
            throw;
        }
        // Set before the thread starts, so that the first packet already waits its time.
        made->ms = std::max(0, one_way_ms);
        // The thread keeps a plain pointer, which stays good when the unique_ptr is moved into
        // delays_: the object itself does not move.
        made->thread = std::thread([l = made.get()] { l->loop(); });
        line = std::move(made);
        return;
    }
    line->ms = std::max(0, one_way_ms);
}

// Gives tbf's limit in bytes; a queue given as time wins over one given in bytes. 200 ms at 1000
// kbit is 25000 bytes. The product is made in long long, as it can outgrow an int before the
// division.
int PathShape::queue_limit() const {
    const int bytes = queue_ms > 0 ? static_cast<int>(static_cast<long long>(queue_ms) * rate_kbit / 8) : queue_bytes;
    return std::max(bytes, 1600);  // tbf must hold a whole packet
}

const std::string& NetnsPath::unavailable() {
    // Probed once per process, at the first call; later calls get the same answer.
    static const std::string why = probe();
    return why;
}

NetnsPath::NetnsPath() {
    if (!unavailable().empty()) throw std::runtime_error("no namespace path: " + unavailable());
    remove_orphans();
    base_ = "vnp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    try {
        for (PathNode n : {PathNode::Studio, PathNode::StudioRouter, PathNode::Relay, PathNode::RemoteRouter,
                           PathNode::Remote}) {
            must({"ip", "netns", "add", ns(n)});
            // Noted as soon as it exists, so that cleanup after a later failure finds it.
            made_.push_back(ns(n));
            must({"ip", "-n", ns(n), "link", "set", "lo", "up"});
        }
        struct Link {
            PathNode a;
            const char *a_dev, *a_addr;
            PathNode b;
            const char *b_dev, *b_addr;
        };
        // Four links, each its own subnet. In both routers "lan" is the side of the end and "wan"
        // that of the relay, which shape, apply_loss and delay count on. The routes below and the
        // address getters repeat these addresses, so they have to change together.
        const Link links[] = {
            {PathNode::Studio, "wan", "10.231.1.1/24", PathNode::StudioRouter, "lan", "10.231.1.2/24"},
            {PathNode::StudioRouter, "wan", "10.231.2.2/24", PathNode::Relay, "studio", "10.231.2.1/24"},
            {PathNode::Relay, "remote", "10.231.3.1/24", PathNode::RemoteRouter, "wan", "10.231.3.2/24"},
            {PathNode::RemoteRouter, "lan", "10.231.4.2/24", PathNode::Remote, "wan", "10.231.4.1/24"},
        };
        for (const Link& l : links) {
            // Made in the two namespaces at once: the names never meet in ours.
            must({"ip", "link", "add", l.a_dev, "netns", ns(l.a), "type", "veth", "peer", "name", l.b_dev, "netns",
                  ns(l.b)});
            for (const auto& [n, dev, addr] : {std::tuple{l.a, l.a_dev, l.a_addr}, std::tuple{l.b, l.b_dev, l.b_addr}}) {
                must({"ip", "-n", ns(n), "addr", "add", addr, "dev", dev});
                // One segment per packet, as on a real link: the loss then takes packets,
                // not 64 KB bundles of them (where the kernel lets us say so).
                run({"ip", "-n", ns(n), "link", "set", "dev", dev, "gso_max_size", "1500", "gro_max_size", "1500"});
                must({"ip", "-n", ns(n), "link", "set", "dev", dev, "up"});
            }
        }
        for (PathNode r : {PathNode::StudioRouter, PathNode::RemoteRouter})
            must({"ip", "netns", "exec", ns(r), "sysctl", "-qw", "net.ipv4.ip_forward=1"});
        // The ends send everything to their router, and the relay needs a route to each end's
        // subnet, as it touches neither. The routers get no more routes, so each forwards only
        // between its own two subnets.
        must({"ip", "-n", ns(PathNode::Studio), "route", "add", "default", "via", "10.231.1.2"});
        must({"ip", "-n", ns(PathNode::Remote), "route", "add", "default", "via", "10.231.4.2"});
        must({"ip", "-n", ns(PathNode::Relay), "route", "add", "10.231.1.0/24", "via", "10.231.2.2"});
        must({"ip", "-n", ns(PathNode::Relay), "route", "add", "10.231.4.0/24", "via", "10.231.3.2"});
        // Needs the routers and their devices in place, since it runs tc and nft in them.
        clear();
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the namespaces made so far
        // are deleted here.
        for (const auto& n : made_) run({"ip", "netns", "del", n});
        throw;
    }
}

NetnsPath::~NetnsPath() {
    for (auto& line : delays_) {
        if (!line) continue;
        line->running = false;
        // The thread uses both the descriptor and the DelayLine, so it has to end before either
        // goes. It sees the flag once its current ppoll returns.
        line->thread.join();
        ::close(line->fd);
    }
    for (const auto& n : made_) run({"ip", "netns", "del", n});
}

// Indexed by the enum's value, so the list has to keep PathNode's order. A full name reads like
// vnp-42-0-srouter, and remove_orphans depends on that prefix and pid.
std::string NetnsPath::ns(PathNode node) const {
    static const char* const names[] = {"studio", "srouter", "relay", "mrouter", "remote"};
    return base_ + "-" + names[static_cast<int>(node)];
}

// The relay has one address per side; this is the one on the side of the given end.
const char* NetnsPath::relay_address(PathEnd end) { return end == PathEnd::Studio ? "10.231.2.1" : "10.231.3.1"; }
const char* NetnsPath::end_address(PathEnd end) { return end == PathEnd::Studio ? "10.231.1.1" : "10.231.4.1"; }

// Shapes what leaves the router, up through "wan" and down through "lan", so the queue builds up
// there and not in the sender. The shape is stored before apply_loss runs, because that reads the
// stored ones.
void NetnsPath::shape(PathEnd end, PathWay way, const PathShape& s) {
    const std::string router = ns(end == PathEnd::Studio ? PathNode::StudioRouter : PathNode::RemoteRouter);
    const std::string dev = router_dev(way);
    if (s.rate_kbit > 0) {
        // A small burst, so that the rate holds over tens of milliseconds.
        const int burst = std::max(3000, s.rate_kbit * 1000 / 8 / 50);
        // The burst is 20 ms of the rate but at least 3000 bytes: 10000 kbit gives 25000, while
        // 1000 kbit gives 2500 and is raised. With "replace" it does not matter whether a qdisc is
        // already there.
        must({"tc", "-n", router, "qdisc", "replace", "dev", dev, "root", "tbf", "rate",
              std::to_string(s.rate_kbit) + "kbit", "burst", std::to_string(burst), "limit",
              std::to_string(s.queue_limit())});
    } else {
        run({"tc", "-n", router, "qdisc", "del", "dev", dev, "root"});  // none there is fine
    }
    shapes_[static_cast<int>(end)][static_cast<int>(way)] = s;
    apply_loss(end);
}

void NetnsPath::clear() {
    for (PathEnd e : {PathEnd::Studio, PathEnd::Remote})
        for (PathWay w : {PathWay::Up, PathWay::Down}) shape(e, w, {});
}

// Writes the router's whole ruleset anew from the stored shapes of both ways, so that changing one
// way keeps the other's loss. nft applies the file as one transaction, flush included, so no
// packet meets a half-built table.
void NetnsPath::apply_loss(PathEnd end) const {
    // Dropped as the router forwards, so the sender learns of it only as TCP does.
    std::ostringstream rules;
    rules << "flush ruleset\ntable inet vnp {\n chain loss {\n  type filter hook forward priority 0; policy accept;\n";
    for (PathWay w : {PathWay::Up, PathWay::Down}) {
        // The rule compares this with a random number from 0 to 99: 5 drops on 0 to 4, 100 drops
        // every packet, and 0 gets no rule.
        const int pct = std::clamp(shapes_[static_cast<int>(end)][static_cast<int>(w)].loss_percent, 0, 100);
        // Up arrives from the end's side ("lan"), down from the relay's ("wan").
        if (pct > 0)
            rules << "  iifname \"" << (w == PathWay::Up ? "lan" : "wan") << "\" numgen random mod 100 < " << pct
                  << " drop\n";
    }
    rules << " }\n}\n";
    must({"ip", "netns", "exec", ns(end == PathEnd::Studio ? PathNode::StudioRouter : PathNode::RemoteRouter), "nft",
          "-f", "-"},
         rules.str());
}

// Parses the counters out of the text tc prints. If the command fails or prints no "Sent " line,
// the result keeps its initial values.
NetnsPath::QueueStats NetnsPath::queue_stats(PathEnd end, PathWay way) const {
    const std::string router = ns(end == PathEnd::Studio ? PathNode::StudioRouter : PathNode::RemoteRouter);
    const Ran r = run({"tc", "-n", router, "-s", "qdisc", "show", "dev", router_dev(way)});
    QueueStats q;
    const auto at = r.output.find("Sent ");
    if (at != std::string::npos)
        std::sscanf(r.output.c_str() + at, "Sent %lld bytes %lld pkt (dropped %lld", &q.sent_bytes, &q.sent_packets,
                    &q.dropped);
    return q;
}

// Moves only the calling thread into the node's namespace. A socket or device opened meanwhile
// stays there after the thread has left, which delay() builds on.
NetnsPath::Inside::Inside(const NetnsPath& path, PathNode node) {
    // thread-self rather than self, because namespaces belong to threads and self would name the
    // main thread's.
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string file = "/run/netns/" + path.ns(node);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        // Read before the closes below can overwrite errno.
        const std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        if (saved_ >= 0) ::close(saved_);
        throw std::runtime_error("cannot enter " + file + ": " + why);
    }
    ::close(fd);
}

// Has to run on the thread that made the object: setns acts on its caller, and saved_ is the
// namespace that thread came from.
NetnsPath::Inside::~Inside() {
    ::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
}

}  // namespace vn::test
