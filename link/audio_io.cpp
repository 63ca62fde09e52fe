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
    tap_sink_.tap = &engine_.record_tap;
    jbuf_.set(std::make_shared<JitterBuffer>(JITTER_TARGET_MS), epoch_);
}

AudioIo::~AudioIo() {
    close_streams();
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
    // The transmit thread's choice of bit rate, applied between frames.
    const int want = s->want_kbps.load(std::memory_order_relaxed);
    if (want > 0 && want != s->applied_kbps && s->codec->set_bitrate(want)) s->applied_kbps = want;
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

void AudioIo::drain_ring(JitterBuffer* jb) {
    while (const PacketRing::Packet* p = ring_.front()) {
        if (jb) {
            playout_.note_arrival(p->seq, p->arrival_ms);
            jb->push(p->seq, std::span<const std::uint8_t>(p->bytes.data(), p->len));
            last_arrival_ms_ = p->arrival_ms;
        }
        ring_.pop();
    }
}

void AudioIo::cb_out(std::int16_t* out, unsigned long frames) {
    epoch_.fetch_add(1, std::memory_order_seq_cst);  // odd: inside
    if (!out) {
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    if (frames != static_cast<unsigned long>(FRAME_SAMP)) {
        std::fill_n(out, frames * CH, std::int16_t{0});
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    const bool receive = engine_.receive_enabled.load();
    JitterBuffer* const cur = jbuf_.rt();
    JitterBuffer* jb = receive ? cur : nullptr;
    // What was held when reception went off goes too, or it would play first on the way back.
    if (!receive && last_receive_ && cur) cur->reset();
    // A new buffer, reception switched back on, or a new link starts playout afresh: nothing
    // from before is concealed or stretched into it, and what the buffer held then goes.
    const bool reset_jb = jb_reset_req_.exchange(false, std::memory_order_acquire);
    if (receive != last_receive_ || jb != last_jb_ || reset_jb) {
        if (jb && (reset_jb || receive != last_receive_)) jb->reset();
        last_receive_ = receive;
        last_jb_ = jb;
        playout_.request_reset();
    }
    drain_ring(jb);
    const double now = clock_ms();
    playout_.tick(now);
    const auto since = static_cast<float>(now - last_arrival_ms_);
    // The received side is recorded from inside playout, before a backlog cut, so that the
    // file keeps what the cut skipped.
    const bool rec = engine_.record_tap.received_cycle();
    const Playout::Block b = playout_.next(jb, out_frame_, since,
                                           decoder_.load(std::memory_order_acquire),
                                           rec ? &tap_sink_ : nullptr);
    std::copy(out_frame_.begin(), out_frame_.end(), out);
    if (b != Playout::Block::Silence) raise_peak(engine_.peak_out, out_frame_);
    // While linked the stream gets one frame per block, silence included, so the
    // playout software downstream keeps its time.
    if (engine_.running.load()) {
        if (FrameSink* s = sink_.rt()) s->push_pcm(out_frame_);
    }
    epoch_.fetch_add(1, std::memory_order_seq_cst);  // even: outside
}

void AudioIo::receive_audio(RelayLink& lk, const Received& r) {
    lk.last_audio.store(LinkClock::now().time_since_epoch().count());
    received_.fetch_add(1, std::memory_order_relaxed);
    // Frames that arrive while reception is off are not kept: when it comes back the
    // operator hears the peer as it is now, not a backlog.
    if (!engine_.receive_enabled.load()) return;
    if (!ring_.push(r.seq, r.payload, clock_ms())) rx_dropped_.fetch_add(1);
}

void AudioIo::open_streams(std::optional<int> in_dev, std::optional<int> out_dev, Session* s) {
    std::lock_guard g(streams_mu_);
    FrameCodec* dec = s ? s->codec.get() : nullptr;
    if (dec) {
        // A first decode may set up the decoder's memory (zlib's window): here, not in the
        // output callback.
        std::array<std::uint8_t, MAX_PAYLOAD> pkt{};
        Frame f{};
        try {
            const std::size_t n = dec->encode_into(f, pkt);
            dec->decode_frame(std::span(pkt).first(n), f);
        } catch (...) {
        }
    }
    decoder_.store(dec, std::memory_order_release);
    // No callback runs yet and an earlier session's receive threads are gone: packets of
    // that session still in the ring go, and this thread may take the consumer's place.
    drain_ring(nullptr);
    streams_open_ = true;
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
    streams_open_ = false;
    decoder_.store(nullptr, std::memory_order_release);
    jbuf_.collect(epoch_, true);
    sink_.collect(epoch_, true);
}

void AudioIo::restart_playout() {
    jb_reset_req_.store(true, std::memory_order_release);
    playout_.request_reset();
}

void AudioIo::set_jbuf(std::shared_ptr<JitterBuffer> jb) {
    jbuf_.set(std::move(jb), epoch_);
    collect();
}

void AudioIo::set_sink(std::shared_ptr<FrameSink> s) {
    sink_.set(std::move(s), epoch_);
    collect();
}

void AudioIo::set_drift_control(bool on) {
    playout_.set_drift_control(on);
    playout_.request_reset();
}

void AudioIo::collect() {
    jbuf_.collect(epoch_, false);
    sink_.collect(epoch_, false);
}

}  // namespace vn
