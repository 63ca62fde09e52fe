// zlib fallback codec. The deflate and inflate streams are made once and reset per
// frame, and inflation writes into fixed buffers only.
#include "link/pcm_codec.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

namespace vn {

struct PCMCodec::Streams {
    z_stream def{};
    z_stream inf{};
    bool def_ok = false;
    bool inf_ok = false;

    ~Streams() {
        if (def_ok) deflateEnd(&def);
        if (inf_ok) inflateEnd(&inf);
    }
};

PCMCodec::PCMCodec() : _z(std::make_unique<Streams>()) {
    // Level 1 with the default window gives the stream header 78 01.
    if (deflateInit2(&_z->def, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw CodecError("zlib: cannot set up compression");
    }
    _z->def_ok = true;
    if (inflateInit(&_z->inf) != Z_OK) throw CodecError("zlib: cannot set up decompression");
    _z->inf_ok = true;
}

PCMCodec::~PCMCodec() = default;

std::size_t PCMCodec::encode_into(const Frame& pcm, std::span<std::uint8_t> out) {
    std::array<std::uint8_t, FRAME_BYTES> le;
    const std::uint8_t* src = le.data();
    if constexpr (std::endian::native == std::endian::little) {
        src = reinterpret_cast<const std::uint8_t*>(pcm.data());
    } else {
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
            const auto u = static_cast<std::uint16_t>(pcm[i]);
            le[2 * i] = static_cast<std::uint8_t>(u & 0xff);
            le[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        }
    }

    z_stream& z = _z->def;
    deflateReset(&z);
    z.next_in = src;
    z.avail_in = static_cast<uInt>(FRAME_BYTES);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        throw CodecError("zlib: payload buffer too small");
    }
    return static_cast<std::size_t>(z.total_out);
}

void PCMCodec::decode_into(std::span<const std::uint8_t> data, Frame& out) {
    if (data.size() > UINT_MAX) throw CodecError("zlib: payload too large");
    z_stream& z = _z->inf;
    inflateReset(&z);
    z.next_in = data.data();
    z.avail_in = static_cast<uInt>(data.size());

    // The frame's bytes land in keep; anything past them is inflated into spill only
    // to learn the total length and whether the stream is whole.
    std::array<std::uint8_t, FRAME_BYTES> keep;
    std::array<std::uint8_t, 1024> spill;
    std::size_t total = 0;
    for (;;) {
        if (total < FRAME_BYTES) {
            z.next_out = keep.data() + total;
            z.avail_out = static_cast<uInt>(FRAME_BYTES - total);
        } else {
            // One byte more than the bound may be written, which is how excess shows.
            z.next_out = spill.data();
            z.avail_out = static_cast<uInt>(std::min(spill.size(), PCM_MAX_INFLATED + 1 - total));
        }
        const uInt room = z.avail_out;
        const int ret = inflate(&z, Z_NO_FLUSH);
        total += room - z.avail_out;
        if (total > PCM_MAX_INFLATED) throw CodecError("zlib: payload inflates too far");
        if (ret == Z_STREAM_END) break;
        if (ret == Z_OK) continue;
        // There was always room for output, so a buffer error means the input ran out.
        if (ret == Z_BUF_ERROR) throw CodecError("zlib: stream incomplete");
        throw CodecError("zlib: stream damaged");
    }
    if (total % 2 != 0) throw CodecError("zlib: odd number of bytes");

    const std::size_t samples = std::min(total, FRAME_BYTES) / 2;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto u = static_cast<std::uint16_t>(keep[2 * i] | (keep[2 * i + 1] << 8));
        out[i] = static_cast<std::int16_t>(u);
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(samples), out.end(), std::int16_t{0});
}

}  // namespace vn
