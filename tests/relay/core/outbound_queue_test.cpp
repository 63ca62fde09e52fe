// The outgoing queue of one end without a socket: scripts of frames pushed, batches taken and
// writes finishing, and what goes on the wire in which order.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "link/byte_order.h"
#include "link/protocol.h"
#include "relay/core/outbound_queue.h"

namespace vn {
namespace {

// Runs a script of words: "A600" and "C60" push an AUDIO or a control frame of that many bytes
// (prefix included), answered "q" (queued), "d" (AUDIO dropped) or "f" (control full); "take"
// takes a batch, answered with the frames in it, "[A1 C1]"; "start" starts an asynchronous
// write, "done" finishes it, "sentN" sends N bytes of the batch at once; "bytes" answers what
// the queue holds; "tN" moves the clock on by N ms; "age" answers how long the oldest AUDIO
// has waited, "age120"; "totals" what went to the wire and was dropped, "p2 b200 d1 e1".
std::string run(OutboundQueue& q, const std::string& script) {
    std::istringstream words(script);
    std::string w, out;
    auto now = OutboundQueue::Clock::time_point{} + std::chrono::hours(1);
    std::map<char, int> count;
    std::map<std::uint8_t, std::string> names;
    auto say = [&](const std::string& s) { out += (out.empty() ? "" : " ") + s; };
    while (words >> w) {
        if (w[0] == 'A' || w[0] == 'C') {
            const std::size_t n = std::stoul(w.substr(1));
            const auto id = static_cast<std::uint8_t>(names.size() + 1);
            names[id] = std::string(1, w[0]) + std::to_string(++count[w[0]]);
            std::vector<std::uint8_t> frame(n, id);
            const auto prefix = length_prefix(static_cast<std::uint32_t>(n - HDR_LEN));
            std::copy(prefix.begin(), prefix.end(), frame.begin());
            switch (q.push(frame, w[0] == 'A', now)) {
                case OutboundQueue::Push::Queued:
                    say("q");
                    break;
                case OutboundQueue::Push::AudioDropped:
                    say("d");
                    break;
                case OutboundQueue::Push::ControlFull:
                    say("f");
                    break;
            }
        } else if (w == "take") {
            q.take_batch(now);
            const auto b = q.batch();
            std::string frames;
            for (std::size_t at = 0; at < b.size();) {
                frames += (frames.empty() ? "" : " ") + names[b[at + HDR_LEN]];
                at += HDR_LEN + get_be32(b.data() + at);
            }
            say("[" + frames + "]");
        } else if (w == "start") {
            q.write_started();
        } else if (w == "done") {
            q.written();
        } else if (w.starts_with("sent")) {
            q.sent(std::stoul(w.substr(4)));
        } else if (w == "bytes") {
            say(std::to_string(q.bytes()));
        } else if (w[0] == 't' && w.size() > 1 && std::isdigit(static_cast<unsigned char>(w[1]))) {
            now += std::chrono::milliseconds(std::stoul(w.substr(1)));
        } else if (w == "age") {
            say("age" + std::to_string(q.oldest_audio_age(now).count()));
        } else if (w == "totals") {
            const auto& t = q.totals();
            say("p" + std::to_string(t.packets) + " b" + std::to_string(t.bytes) + " d" +
                std::to_string(t.dropped) + " e" + std::to_string(t.expired));
        } else {
            ADD_FAILURE() << "no such word " << w;
        }
    }
    return out;
}

TEST(OutboundQueue, Scripts) {
    struct Case {
        const char* what;
        OutboundQueue::Limits limits;
        const char* script;
        const char* expected;
    };
    const OutboundQueue::Limits roomy{50, 256 * 1024, 128 * 1024};
    const Case cases[] = {
        {"nothing on the wire: frames keep their order", roomy, "A100 C20 A100 take",
         "q q q [A1 C1 A2]"},
        {"control pushed while a write is out overtakes the AUDIO waiting", roomy,
         "A100 take start A100 C20 A100 C30 done take", "q [A1] q q q q [C1 C2 A2 A3]"},
        {"control already waiting when the receiver falls behind moves ahead too", roomy,
         "A6000 A6000 A6000 C20 take start done take", "q q q q [A1 A2] [C1 A3]"},
        {"a batch holds whole frames up to 16 KiB; a larger one goes alone", roomy,
         "A10000 A7000 A20000 take sent10000 take sent7000 take", "q q q [A1] [A2] [A3]"},
        {"AUDIO past the packet bound is dropped, control still queues",
         {3, 256 * 1024, 1024},
         "A100 A100 A100 A100 C20",
         "q q q d q"},
        {"AUDIO past the byte bound is dropped", {50, 1000, 1024}, "A600 A600 A400", "q d q"},
        {"AUDIO on the wire counts until it has gone",
         {2, 256 * 1024, 1024},
         "A100 A100 take start A100 done A100",
         "q q [A1 A2] d q"},
        {"control past its bound means the receiver stopped reading",
         {50, 1000, 100},
         "C60 C60",
         "q f"},
        {"a single control frame larger than the bound goes when nothing else waits",
         {50, 1000, 100},
         "C500 take sent500 C60",
         "q [C1] q"},
        {"a partly sent batch holds its rest", roomy, "A100 A100 take sent150 bytes sent50 bytes",
         "q q [A1 A2] 50 0"},
        // Age, with the default bound of 500 ms.
        {"AUDIO older than the bound is dropped when a batch is taken, oldest first; control "
         "among it keeps its place",
         roomy, "A100 C20 t200 A100 A100 t301 take totals",
         "q q q q [C1 A2 A3] p2 b200 d1 e1"},
        {"AUDIO exactly as old as the bound still goes", roomy, "A100 t500 take", "q [A1]"},
        {"a push drops what has aged too, so the count bound sees only what may still go",
         {2, 256 * 1024, 1024},
         "A100 A100 A100 t501 A100 A100 take totals",
         "q q d q q [A4 A5] p2 b200 d3 e2"},
        {"AUDIO already on the wire is never taken back, however late",
         roomy, "A100 take start t600 A100 t100 done take totals",
         "q [A1] q [A2] p2 b200 d0 e0"},
        {"the age of the oldest AUDIO waiting, on the wire or not", roomy,
         "age A100 t40 A100 take start A100 t30 age done t10 age take sent100 age",
         "age0 q q [A1 A2] q age70 age40 [A3] age0"},
        {"control still overtakes AUDIO that is about to age out", roomy,
         "A100 take start A100 t400 A100 C20 done take", "q [A1] q q q [C1 A2 A3]"},
        {"behind, a batch holds 512 bytes; once drained, 16 KiB again", roomy,
         "A300 take start A300 A300 done take sent300 take sent300 A300 A300 take",
         "q [A1] q q [A2] [A3] q q [A4 A5]"},
        {"a queue that held only old AUDIO gives an empty batch", roomy, "A100 t501 take totals",
         "q [] p0 b0 d1 e1"},
    };
    for (const auto& c : cases) {
        OutboundQueue q(c.limits);
        EXPECT_EQ(run(q, c.script), c.expected) << c.what;
    }
}

TEST(OutboundQueue, ABacklogsMemoryIsGivenBackOnceDrained) {
    OutboundQueue q({50, 1024 * 1024, 128 * 1024});
    std::string script;
    for (int i = 0; i < 40; ++i)
        script += "A16000 ";
    for (int i = 0; i < 40; ++i)
        script += "take start done ";
    run(q, script);
    EXPECT_FALSE(q.has_pending());
    EXPECT_GT(q.capacity(), 3 * OutboundQueue::KEPT_BUFFER);
    q.release_memory();
    EXPECT_LE(q.capacity(), 3 * OutboundQueue::KEPT_BUFFER);
    EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
}  // namespace vn
