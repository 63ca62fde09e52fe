// PortAudio streams at 48 kHz, stereo, int16, 960 frames per callback. The library is
// initialised once per process and terminated when the last backend and stream are gone.
#include "link/portaudio_backend.h"

#include <portaudio.h>

#include <cstring>
#include <mutex>

#include "link/audio_format.h"

namespace vn {

// Runs capture and playback as one-way PortAudio callback streams and answers queries about
// devices. A backend shares one reference-counted library handle and one set of counters with its
// streams, so a stream may outlive the backend that opened it. Opening checks the library's state,
// resolves the device index, then builds and opens the stream. Sound flows after start(), when
// PortAudio's thread calls into the stream object and on to the caller's function. Failures to
// open come out as DeviceError, while the queries return empty results when the library did not
// initialise.
struct PortAudioBackend::Library {
    PaError init = paNoError;
    Library() { init = Pa_Initialize(); }
    // Pa_Terminate has to match a successful Pa_Initialize, so a failed one is not undone.
    ~Library() {
        if (init == paNoError) Pa_Terminate();
    }
};

// Atomic because PortAudio's thread increments the callback counts while other threads read them.
struct PortAudioBackend::Counters {
    std::atomic<int> open{0};
    std::atomic<std::uint64_t> in_callbacks{0};
    std::atomic<std::uint64_t> out_callbacks{0};
};

namespace {

// Pa_Initialize and Pa_Terminate are not thread-safe, and every backend should share one
// initialisation; the weak pointer lets the library go when nobody uses it.
std::mutex g_lib_mu;
std::weak_ptr<PortAudioBackend::Library> g_lib;

// A failed initialisation is shared as well: later backends see the same error until the last
// holder lets go, and the next call then tries afresh. If the last holder has gone but its deleter
// still waits for the lock, a second Library is initialised first; PortAudio counts nested
// initialisations, so the old one's Pa_Terminate does not shut down the new one.
std::shared_ptr<PortAudioBackend::Library> acquire_library() {
    std::lock_guard lock(g_lib_mu);
    auto lib = g_lib.lock();
    if (!lib) {
        // The deleter takes the lock too, so termination never races an initialisation.
        lib = std::shared_ptr<PortAudioBackend::Library>(new PortAudioBackend::Library,
                                                         [](PortAudioBackend::Library* p) {
                                                             std::lock_guard inner(g_lib_mu);
                                                             delete p;
                                                         });
        g_lib = lib;
    }
    return lib;
}

std::string pa_text(PaError err) {
    std::string text = Pa_GetErrorText(err);
    // For this code the general text says only that the host API failed, so the host's own message
    // is appended when there is one.
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText)
            text += std::string(": ") + info->errorText;
    }
    return text;
}

// One direction per object: the callback that is set decides which way callback() goes. A null
// stream_ means not open, and close() relies on that.
class PaAudioStream : public AudioStream {
  public:
    PaAudioStream(std::shared_ptr<PortAudioBackend::Library> lib,
                  std::shared_ptr<PortAudioBackend::Counters> counters, InputCallback in_cb,
                  OutputCallback out_cb)
        : lib_(std::move(lib)),
          counters_(std::move(counters)),
          in_cb_(std::move(in_cb)),
          out_cb_(std::move(out_cb)) {}

    ~PaAudioStream() override { close(); }

    // PortAudio keeps the this pointer given here, so the object must stay at its address until
    // close().
    void open(PaDeviceIndex device, bool input, const std::string& what) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info) throw DeviceError(what + ": no such device");
        PaStreamParameters p{};
        p.device = device;
        p.channelCount = CH;
        p.sampleFormat = paInt16;
        // The device's low latency: a live link wants the smallest delay the device
        // offers, and the fixed 20 ms block already sets a floor under it.
        p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
        p.hostApiSpecificStreamInfo = nullptr;
        // The null parameter set makes the stream one-way. FRAME_SAMP fixes the block size, so the
        // callbacks get whole frames whatever block the device itself prefers.
        const PaError err =
            Pa_OpenStream(&stream_, input ? &p : nullptr, input ? nullptr : &p, SR, FRAME_SAMP,
                          paClipOff | paDitherOff, &PaAudioStream::callback, this);
        if (err != paNoError) {
            // The destructor still runs after this throw; with null here, close() neither touches
            // a stream that never opened nor lowers a count that was never raised.
            stream_ = nullptr;
            throw DeviceError(what + " (" + info->name + "): " + pa_text(err));
        }
        counters_->open.fetch_add(1);
        what_ = what + " (" + info->name + ")";
    }

    void start() override {
        if (!stream_) throw DeviceError("stream is closed");
        const PaError err = Pa_StartStream(stream_);
        if (err != paNoError) throw DeviceError(what_ + ": " + pa_text(err));
    }

    void stop() override {
        // Pa_IsStreamStopped gives 1 for stopped, 0 for not stopped and a negative error code, so
        // just 0 leads to a stop. Pa_StopStream waits for pending buffers to finish, so this must
        // not be called from within the stream's own callback.
        if (stream_ && Pa_IsStreamStopped(stream_) == 0) Pa_StopStream(stream_);
    }

    void close() override {
        // Makes a second close, such as the destructor's after an explicit one, do nothing, so the
        // open count falls once per stream.
        if (!stream_) return;
        // Stopping comes before the members are destroyed, because the running callback uses
        // in_cb_, out_cb_ and counters_.
        stop();
        Pa_CloseStream(stream_);
        stream_ = nullptr;
        counters_->open.fetch_sub(1);
    }

  private:
    // Runs on PortAudio's audio thread, where a slow callback is heard as a dropout. The frames
    // argument counts samples per channel: 960 stereo frames are 1920 int16 values.
    static int callback(const void* input, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PaAudioStream*>(user);
        if (self->in_cb_) {
            self->counters_->in_callbacks.fetch_add(1, std::memory_order_relaxed);
            if (input) {
                self->in_cb_(static_cast<const std::int16_t*>(input), frames);
            }
        } else if (self->out_cb_) {
            self->counters_->out_callbacks.fetch_add(1, std::memory_order_relaxed);
            // The output buffer is not cleared here, so out_cb_ must fill the whole block, with
            // zeros when it has nothing to play.
            self->out_cb_(static_cast<std::int16_t*>(output), frames);
        }
        return paContinue;
    }

    std::shared_ptr<PortAudioBackend::Library> lib_;  // keeps the library up while open
    std::shared_ptr<PortAudioBackend::Counters> counters_;
    InputCallback in_cb_;
    OutputCallback out_cb_;
    ::PaStream* stream_ = nullptr;
    // Set once the open succeeds, so that a failing start() can name its device.
    std::string what_;
};

}  // namespace

PortAudioBackend::PortAudioBackend()
    : lib_(acquire_library()), counters_(std::make_shared<Counters>()) {}

PortAudioBackend::~PortAudioBackend() = default;

std::string PortAudioBackend::init_error() const {
    return lib_->init == paNoError ? std::string() : pa_text(lib_->init);
}

namespace {

// No index means the system default. With four devices, 0 to 3 pass, while -1 and 4 throw.
PaDeviceIndex resolve(std::optional<int> device, bool input) {
    if (!device) {
        const PaDeviceIndex d = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (d == paNoDevice) {
            throw DeviceError(input ? "no default input device" : "no default output device");
        }
        return d;
    }
    // Pa_GetDeviceCount returns a negative code on error, and this comparison then refuses every
    // index.
    if (*device < 0 || *device >= Pa_GetDeviceCount()) {
        throw DeviceError("invalid device index " + std::to_string(*device));
    }
    return *device;
}

}  // namespace

std::unique_ptr<AudioStream> PortAudioBackend::open_input(std::optional<int> device,
                                                          InputCallback cb) {
    // Tested before resolve(), since PortAudio's device calls need an initialised library.
    if (lib_->init != paNoError) throw DeviceError("audio library: " + init_error());
    const PaDeviceIndex d = resolve(device, true);
    // The empty OutputCallback marks this as an input stream. It is returned open but not started.
    auto s = std::make_unique<PaAudioStream>(lib_, counters_, std::move(cb), OutputCallback{});
    s->open(d, true, "input device " + std::to_string(d));
    return s;
}

std::unique_ptr<AudioStream> PortAudioBackend::open_output(std::optional<int> device,
                                                           OutputCallback cb) {
    if (lib_->init != paNoError) throw DeviceError("audio library: " + init_error());
    const PaDeviceIndex d = resolve(device, false);
    auto s = std::make_unique<PaAudioStream>(lib_, counters_, InputCallback{}, std::move(cb));
    s->open(d, false, "output device " + std::to_string(d));
    return s;
}

std::vector<DeviceInfo> PortAudioBackend::devices() {
    std::vector<DeviceInfo> out;
    if (lib_->init != paNoError) return out;
    const int n = Pa_GetDeviceCount();
    // A negative count, PortAudio's error result, runs the loop zero times. The stored number is
    // PortAudio's own index, not the position in the list, so it stays valid for open_input and
    // open_output even when an entry was skipped.
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info) continue;
        out.push_back({i, info->name ? info->name : "", info->hostApi, info->maxInputChannels,
                       info->maxOutputChannels});
    }
    return out;
}

std::vector<HostApiInfo> PortAudioBackend::host_apis() {
    std::vector<HostApiInfo> out;
    if (lib_->init != paNoError) return out;
    const int n = Pa_GetHostApiCount();
    for (int i = 0; i < n; ++i) {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
        // The index i is the number that devices() reports as a device's host API.
        if (info) out.push_back({i, info->name ? info->name : ""});
    }
    return out;
}

std::optional<int> PortAudioBackend::default_input() {
    if (lib_->init != paNoError) return std::nullopt;
    const PaDeviceIndex d = Pa_GetDefaultInputDevice();
    return d == paNoDevice ? std::nullopt : std::optional<int>(d);
}

std::optional<int> PortAudioBackend::default_output() {
    if (lib_->init != paNoError) return std::nullopt;
    const PaDeviceIndex d = Pa_GetDefaultOutputDevice();
    return d == paNoDevice ? std::nullopt : std::optional<int>(d);
}

int PortAudioBackend::open_streams() const {
    return counters_->open.load();
}
std::uint64_t PortAudioBackend::input_callbacks() const {
    return counters_->in_callbacks.load();
}
std::uint64_t PortAudioBackend::output_callbacks() const {
    return counters_->out_callbacks.load();
}

std::shared_ptr<AudioBackend> make_portaudio_backend() {
    return std::make_shared<PortAudioBackend>();
}

}  // namespace vn
