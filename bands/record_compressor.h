// The compression of the dataset tool's records into zlib streams, which Python's zlib and
// every zlib reader take: ISA-L for the fast levels 1 to 3, libdeflate for 4 to 12, its
// levels; level 0 leaves a record as it is. No Python.
#ifndef TEMBRIX_BANDS_RECORD_COMPRESSOR_H
#define TEMBRIX_BANDS_RECORD_COMPRESSOR_H

#include <memory>
#include <vector>

struct libdeflate_compressor;
struct isal_zstream;

namespace tembrix {

constexpr int kMaxRecordLevel = 12;
// The levels that ISA-L compresses at; libdeflate takes the rest.
constexpr int kLastFastLevel = 3;

// One per thread: it keeps its working memory from record to record. Throws std::bad_alloc.
class RecordCompressor {
  public:
    explicit RecordCompressor(int level);  // 0 to kMaxRecordLevel
    ~RecordCompressor();
    RecordCompressor(const RecordCompressor&) = delete;
    RecordCompressor& operator=(const RecordCompressor&) = delete;

    // Replaces `record` by its zlib stream (nothing at level 0).
    void compress(std::vector<unsigned char>* record);

  private:
    void compress_fast(std::vector<unsigned char>* record);
    void compress_deflate(std::vector<unsigned char>* record);

    int level_;
    // ISA-L's stream (80 KB: on the heap, not on a thread's stack) and its hash tables.
    std::unique_ptr<isal_zstream> fast_stream_;
    std::vector<unsigned char> fast_memory_;
    libdeflate_compressor* deflate_ = nullptr;
    std::vector<unsigned char> stream_;
};

}  // namespace tembrix

#endif  // TEMBRIX_BANDS_RECORD_COMPRESSOR_H
