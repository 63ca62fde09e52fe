#include "link/audio_io.h"

#include <algorithm>

namespace vn {

namespace {

constexpr float kPeakDecay = 0.88f;

void raise_peak(std::atomic<float>& peak, std::span<const std::int16_t> block) {
    const float p = block_peak(block);
    peak.store(std::max(peak.load(std::memory_order_relaxed) * kPeakDecay, p),
               std::memory_order_relaxed);
}

}  // namespace

AudioIo::AudioIo(AudioEngine& engine, std::shared_ptr<AudioBackend> backend)
    : engine_(engine), backend_(std::move(backend)) {
    jbuf_.exchange(std::make_shared<JitterBuffer>(JITTER_TARGET_MS));
}

void AudioIo::cb_in(Session* s, const std::int16_t* in, unsigned long frames) {
    if (!engine_.running.load() && !engine_.monitoring.load()) return;
    if (!in || frames != static_cast<unsigned long>(FRAME_SAMP)) return;
    const std::span<const std::int16_t> block(in, FRAME_SAMPLES);
    raise_peak(engine_.peak_in, block);
    engine_.record_tap.captured(in, FRAME_SAMP);
    if (!s || !engine_.connected.load()) return;

    // A new connection numbers from 0.
    const std::uint32_t gen = s->gen.load();
    if (gen != s->seq_gen) {
        s->seq_gen = gen;
        s->seq = 0;
    }
    std::copy(block.begin(), block.end(), s->in_frame.begin());
    std::size_t n = 0;
    try {
        n = s->codec->encode_into(s->in_frame,
                                  std::span(s->in_pkt).subspan(HDR_AUDIO, MAX_PAYLOAD));
    } catch (...) {
        return;  // dropped before it takes a number
    }
    write_audio_header(std::span(s->in_pkt).first<HDR_AUDIO>(), s->room, s->seq++);
    if (!s->tx_q.try_push(std::span(s->in_pkt).first(HDR_AUDIO + n), gen)) {
        tx_dropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

void AudioIo::cb_out(std::int16_t* out, unsigned long frames) {
    if (!out) return;
    if (frames != static_cast<unsigned long>(FRAME_SAMP)) {
        std::fill_n(out, frames * CH, std::int16_t{0});
        return;
    }
    const bool receive = engine_.receive_enabled.load();
    // A new buffer, or reception switched, starts playout afresh: nothing from before
    // is concealed or stretched into it. The number is read before the pointer, so a
    // swap between the two is still seen (by the pointer).
    const std::uint64_t g = jbuf_gen_.load(std::memory_order_acquire);
    std::shared_ptr<JitterBuffer> jb;
    if (receive) jb = jbuf_.load();
    if (receive != last_receive_ || g != seen_jbuf_gen_ || jb.get() != last_jb_) {
        last_receive_ = receive;
        seen_jbuf_gen_ = g;
        last_jb_ = jb.get();
        playout_.request_reset();
    }
    const auto since = clock() - LinkClock::time_point(LinkClock::duration(
                                     last_push_.load(std::memory_order_relaxed)));
    const Playout::Block b = playout_.next(
        jb.get(), out_frame_, std::chrono::duration<float, std::milli>(since).count());
    std::copy(out_frame_.begin(), out_frame_.end(), out);
    engine_.record_tap.played(out_frame_.data(), FRAME_SAMP);
    if (b != Playout::Block::Silence) raise_peak(engine_.peak_out, out_frame_);
    // While linked the stream gets one frame per block, silence included, so the
    // playout software downstream keeps its time.
    if (engine_.running.load()) {
        if (auto s = sink_.load()) s->push_pcm(out_frame_);
    }
}

void AudioIo::receive_audio(RelayLink& lk, const Received& r) {
    Session& s = lk.session;
    try {
        s.codec->decode_into(r.payload, rx_frame_);
    } catch (...) {
        return;
    }
    lk.last_audio.store(LinkClock::now().time_since_epoch().count());
    // Frames that arrive while reception is off are not kept: when it comes back the
    // operator hears the peer as it is now, not a backlog. What was held when it went off
    // goes too, or it would play first on the way back.
    if (!engine_.receive_enabled.load()) {
        if (!lk.rx_skipped) {
            if (auto jb = jbuf_.load()) jb->reset();
            lk.rx_skipped = true;
        }
        return;
    }
    auto jb = jbuf_.load();
    if (!jb) return;
    if (lk.rx_skipped) {
        jb->reset();
        lk.rx_skipped = false;
    }
    jb->push(r.seq, rx_frame_);
    last_push_.store(clock().time_since_epoch().count(), std::memory_order_relaxed);
}

void AudioIo::open_streams(std::optional<int> in_dev, std::optional<int> out_dev, Session* s) {
    std::lock_guard g(streams_mu_);
    stream_out_ = backend_->open_output(
        out_dev, [this](std::int16_t* out, unsigned long frames) { cb_out(out, frames); });
    stream_in_ = backend_->open_input(
        in_dev,
        [this, s](const std::int16_t* in, unsigned long frames) { cb_in(s, in, frames); });
    stream_out_->start();
    stream_in_->start();
}

void AudioIo::close_streams() {
    std::lock_guard g(streams_mu_);
    if (stream_in_) stream_in_->close();
    if (stream_out_) stream_out_->close();
    stream_in_.reset();
    stream_out_.reset();
}

void AudioIo::restart_playout() {
    if (auto jb = jbuf_.load()) jb->reset();
    playout_.request_reset();
}

void AudioIo::set_jbuf(std::shared_ptr<JitterBuffer> jb) {
    retired_jbuf_ = jbuf_.exchange(std::move(jb));
    jbuf_gen_.fetch_add(1, std::memory_order_release);
}

void AudioIo::set_sink(std::shared_ptr<FrameSink> s) {
    retired_sink_ = sink_.exchange(std::move(s));
}

void AudioIo::set_drift_control(bool on) {
    playout_.set_drift_control(on);
    playout_.request_reset();
}

}  // namespace vn
