/*
 * Replaces a record's bytes with their zlib stream. compress picks ISA-L's stateless deflate for
 * levels 1 to kLastFastLevel when the record is under half of 32-bit range, and libdeflate
 * otherwise; level 0 returns at once. Fast levels still allocate a libdeflate compressor, so an
 * oversized record can fall back to it. Both paths write into stream_ and swap it with the record,
 * so the record's old buffer becomes the next call's output buffer.
 */
#include "bands/record_compressor.h"

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "igzip_lib.h"
#include "third_party/libdeflate/libdeflate.h"

namespace tembrix {
namespace {

// Only levels 1 to kLastFastLevel reach this, so the default case serves level 3.
std::size_t fast_memory_size(int level) {
    switch (level) {
        case 1: return ISAL_DEF_LVL1_DEFAULT;
        case 2: return ISAL_DEF_LVL2_DEFAULT;
        default: return ISAL_DEF_LVL3_DEFAULT;
    }
}

// The largest stream ISA-L writes for `size` bytes: when compressing does not pay, it stores
// them in blocks of at most 65535 bytes, 5 bytes of header each, between the zlib header and
// its checksum.
std::size_t fast_bound(std::size_t size) {
    // For example, 65535 bytes give 65535 + 5 * 2 + 2 + 4 = 65551.
    return size + 5 * (size / 65535 + 1) + 2 + 4;
}

}  // namespace

RecordCompressor::RecordCompressor(int level) : level_(level) {
    if (level >= 1 && level <= kLastFastLevel) {
        fast_stream_.reset(new isal_zstream());
        fast_memory_.resize(fast_memory_size(level));
    }
    // libdeflate also takes what ISA-L's 32-bit sizes cannot.
    if (level >= 1) {
        deflate_ = libdeflate_alloc_compressor(level);
        if (!deflate_) throw std::bad_alloc();
    }
}

RecordCompressor::~RecordCompressor() {
    if (deflate_) libdeflate_free_compressor(deflate_);
}

void RecordCompressor::compress(std::vector<unsigned char>* record) {
    if (level_ == 0) return;
    // Half of the 32-bit range leaves room for fast_bound's overhead, so avail_in and avail_out
    // both fit their 32-bit fields.
    if (level_ <= kLastFastLevel && record->size() < std::numeric_limits<std::uint32_t>::max() / 2)
        compress_fast(record);
    else
        compress_deflate(record);
}

void RecordCompressor::compress_fast(std::vector<unsigned char>* record) {
    // A stateless call cannot grow its output, so the buffer is sized to the stored-blocks bound
    // up front.
    stream_.resize(fast_bound(record->size()));
    isal_zstream& zstream = *fast_stream_;
    isal_deflate_stateless_init(&zstream);
    zstream.level = static_cast<std::uint32_t>(level_);
    zstream.level_buf = fast_memory_.data();
    zstream.level_buf_size = static_cast<std::uint32_t>(fast_memory_.size());
    zstream.gzip_flag = IGZIP_ZLIB;
    zstream.end_of_stream = 1;
    zstream.flush = NO_FLUSH;
    zstream.next_in = record->data();
    zstream.avail_in = static_cast<std::uint32_t>(record->size());
    zstream.next_out = stream_.data();
    zstream.avail_out = static_cast<std::uint32_t>(stream_.size());
    if (isal_deflate_stateless(&zstream) != COMP_OK)
        throw std::runtime_error("ISA-L could not compress a record");
    // The buffer is trimmed to the bytes actually written before it becomes the record.
    stream_.resize(zstream.total_out);
    record->swap(stream_);
}

void RecordCompressor::compress_deflate(std::vector<unsigned char>* record) {
    stream_.resize(libdeflate_zlib_compress_bound(deflate_, record->size()));
    stream_.resize(libdeflate_zlib_compress(deflate_, record->data(), record->size(),
                                            stream_.data(), stream_.size()));
    record->swap(stream_);
}

}  // namespace tembrix
