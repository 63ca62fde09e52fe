// A real kernel path for tests and benches: network namespaces for the studio, the relay and
// the remote, each end joined to the relay through a router namespace of its own. A router
// impairs either direction of its end's link: a narrow rate with a deep queue in front of it
// (tc tbf) and random loss (nftables numgen). The queue sits in the router, not in the
// sender's own kernel, so the sender's TCP sees what it sees on a real path: its segments
// leave at once, acknowledgements come back at the narrow rate, a full queue drops.
//
//   studio --- studio router --- relay --- remote router --- remote
//
// This kernel has no netem: a fixed delay, where asked for, is a delay line of our own in the
// router, a TUN device that the router's forwarding passes through, held by a thread here.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vn::test {

enum class PathNode { Studio, StudioRouter, Relay, RemoteRouter, Remote };
enum class PathEnd { Studio, Remote };
enum class PathWay { Up, Down };  // up: the end toward the relay; down: the relay toward the end

struct PathShape {
    int rate_kbit = 0;     // the narrow link's rate; 0: none
    int queue_bytes = 0;   // the queue in front of it (at least one packet),
    int queue_ms = 0;      // or as time at that rate (this one wins)
    int loss_percent = 0;  // packets dropped at random, 0..100

    int queue_limit() const;  // the queue in bytes
};

class NetnsPath {
  public:
    // Why this machine cannot build such a path (not root, no network namespaces, no veth, no
    // tbf, no nft, ...), empty when it can. Found out once per process by trying.
    static const std::string& unavailable();

    // Builds the five namespaces (vnp-<pid>-<n>-*); throws std::runtime_error naming the
    // command that failed and what it printed.
    NetnsPath();
    ~NetnsPath();  // removes them
    NetnsPath(const NetnsPath&) = delete;
    NetnsPath& operator=(const NetnsPath&) = delete;

    // Replaces one direction's queue and loss; the others are left as they are.
    void shape(PathEnd end, PathWay way, const PathShape& s);
    // Both directions of both ends back to a clean path (the delays stay).
    void clear();
    // Holds every packet through that end's router this long, each way: a round trip of
    // twice that between the end and the relay. 0 takes the delay away.
    void delay(PathEnd end, int one_way_ms);
    // Why delay() cannot work here (no TUN device), empty when it can.
    static std::string delay_unavailable();

    std::string ns(PathNode node) const;
    // The relay's address as that end reaches it.
    static const char* relay_address(PathEnd end);
    // The end's own address, as the relay sees it.
    static const char* end_address(PathEnd end);

    // Packets a direction's queue dropped and sent so far (tc's counters).
    struct QueueStats {
        long long sent_bytes = 0, sent_packets = 0, dropped = 0;
    };
    QueueStats queue_stats(PathEnd end, PathWay way) const;

    // While it lives, the calling thread is in that namespace: sockets it opens, threads it
    // starts and processes it forks belong there (and stay there afterwards).
    class Inside {
      public:
        Inside(const NetnsPath& path, PathNode node);
        ~Inside();
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

      private:
        int saved_ = -1;
    };

  private:
    struct DelayLine;
    void apply_loss(PathEnd end) const;

    std::string base_;
    std::unique_ptr<DelayLine> delays_[2];
    std::vector<std::string> made_;
    PathShape shapes_[2][2];
};

}  // namespace vn::test
