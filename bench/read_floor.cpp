// The floor of reading tile records for training: what `Records.read_batch` cannot do without,
// with no Python in the way. bench_read.py compiles it at run time and drives it through its
// standard input, so that its passes take turns with the Python sides of a row.
//
//     read_floor DATABASE KEYS BATCH inflate|copy
//
// KEYS holds the keys to read, one a line, in the order they are read: BATCH keys at a time,
// each batch fetched in one read transaction (LMDB's values read in place), then every record
// inflated by libdeflate into a scratch buffer ("inflate"; "copy" reads bare records), its
// header walked and its planes joined into (batch, height, width, 3) BGR by the kernels' own
// join3_row, its label kept. Commands, one a line:
//
//     time N    N passes over all the keys; prints the best pass's nanoseconds per record
//     check     one pass; prints per batch the weighted sum of its images' bytes and the sum of
//               its labels, which bench_read.py compares with read_batch's
//
// The database is opened without LMDB's lock file: nothing writes it meanwhile, and a reader
// table would tie this program to the LMDB version of the Python binding that shares it.
#include <lmdb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kernels/interleave.h"
#include "third_party/libdeflate/libdeflate.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "read_floor: %s\n", what.c_str());
    std::exit(2);
}

void check(int status, const char* what) {
    if (status != MDB_SUCCESS) fail(std::string(what) + ": " + mdb_strerror(status));
}

bool varint(const unsigned char*& at, const unsigned char* end, std::uint64_t* value) {
    std::uint64_t v = 0;
    for (int shift = 0; at < end && shift < 64; shift += 7) {
        const unsigned char byte = *at++;
        v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

struct Record {
    std::int64_t channels = 0, height = 0, width = 0, label = -1;
    const unsigned char* data = nullptr;
    std::size_t data_size = 0;
};

// The fields of a bare Datum record that a uint8 tile needs; false for anything else.
bool parse(const unsigned char* at, std::size_t size, Record* record) {
    const unsigned char* end = at + size;
    while (at < end) {
        std::uint64_t key = 0, value = 0;
        if (!varint(at, end, &key)) return false;
        switch (key & 7) {
            case 0:
                if (!varint(at, end, &value)) return false;
                switch (key >> 3) {
                    case 1: record->channels = static_cast<std::int32_t>(value); break;
                    case 2: record->height = static_cast<std::int32_t>(value); break;
                    case 3: record->width = static_cast<std::int32_t>(value); break;
                    case 5: record->label = static_cast<std::int32_t>(value); break;
                    case 7: if (value) return false; break;  // an image file: not ours here
                    default: break;
                }
                break;
            case 2:
                if (!varint(at, end, &value) || value > static_cast<std::uint64_t>(end - at))
                    return false;
                if (key >> 3 == 4) {
                    record->data = at;
                    record->data_size = static_cast<std::size_t>(value);
                }
                at += value;
                break;
            case 5: at += 4; break;
            case 1: at += 8; break;
            default: return false;
        }
    }
    return at == end && record->channels == 3 && record->data &&
           record->data_size >= static_cast<std::size_t>(3 * record->height * record->width);
}

struct Floor {
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn* txn = nullptr;
    std::vector<std::string> keys;
    std::size_t batch = 0;
    bool inflate = true;
    libdeflate_decompressor* decompressor = nullptr;
    std::vector<unsigned char> scratch, images;
    std::vector<std::int64_t> labels;
    std::vector<MDB_val> values;
    std::int64_t height = 0, width = 0;

    // One batch (keys [first, first + n)) into `images` and `labels`.
    void read_batch(std::size_t first, std::size_t n) {
        check(mdb_txn_renew(txn), "mdb_txn_renew");
        for (std::size_t i = 0; i < n; ++i) {
            MDB_val key{keys[first + i].size(), const_cast<char*>(keys[first + i].data())};
            check(mdb_get(txn, dbi, &key, &values[i]), "mdb_get");
        }
        const std::size_t image_size = static_cast<std::size_t>(3 * height * width);
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char* bytes = static_cast<const unsigned char*>(values[i].mv_data);
            std::size_t size = values[i].mv_size;
            if (inflate) {
                std::size_t out = 0;
                if (libdeflate_zlib_decompress(decompressor, bytes, size, scratch.data(),
                                               scratch.size(), &out) != LIBDEFLATE_SUCCESS)
                    fail("record " + keys[first + i] + " does not inflate");
                bytes = scratch.data();
                size = out;
            }
            Record record;
            if (!parse(bytes, size, &record) || record.height != height || record.width != width)
                fail("record " + keys[first + i] + " is not a " + std::to_string(height) + "x" +
                     std::to_string(width) + " uint8 tile");
            const std::ptrdiff_t plane = height * width;
            const unsigned char* p = record.data;
            tembrix::join3_row(p, p + plane, p + 2 * plane, images.data() + i * image_size,
                               plane);  // the rows of a whole tile follow one another
            labels[i] = record.label;
        }
        mdb_txn_reset(txn);
    }

    void open(const char* path) {
        check(mdb_env_create(&env), "mdb_env_create");
        check(mdb_env_open(env, path, MDB_RDONLY | MDB_NOSUBDIR | MDB_NOLOCK, 0644),
              "mdb_env_open");
        check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
        check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
        // The tile size from the first key's record.
        MDB_val key{keys[0].size(), const_cast<char*>(keys[0].data())}, value;
        check(mdb_get(txn, dbi, &key, &value), "mdb_get");
        std::vector<unsigned char> whole(1 << 24);
        const unsigned char* bytes = static_cast<const unsigned char*>(value.mv_data);
        std::size_t size = value.mv_size;
        decompressor = libdeflate_alloc_decompressor();
        if (inflate) {
            if (libdeflate_zlib_decompress(decompressor, bytes, size, whole.data(), whole.size(),
                                           &size) != LIBDEFLATE_SUCCESS)
                fail("the first record does not inflate");
            bytes = whole.data();
        }
        Record record;
        if (!parse(bytes, size, &record)) fail("the first record is not a uint8 tile");
        height = record.height;
        width = record.width;
        mdb_txn_reset(txn);
        const std::size_t image_size = static_cast<std::size_t>(3 * height * width);
        scratch.resize(image_size + 64);  // as the module sizes it: the header takes less
        images.resize(batch * image_size);
        labels.resize(batch);
        values.resize(batch);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: read_floor DATABASE KEYS BATCH inflate|copy");
    Floor floor;
    std::ifstream keys(argv[2]);
    for (std::string line; std::getline(keys, line);)
        if (!line.empty()) floor.keys.push_back(line);
    floor.batch = std::strtoul(argv[3], nullptr, 10);
    floor.inflate = std::strcmp(argv[4], "inflate") == 0;
    if (floor.keys.empty() || floor.batch == 0) fail("no keys, or a batch of none");
    floor.open(argv[1]);

    std::string command;
    while (std::cin >> command) {
        if (command == "time") {
            int passes = 0;
            std::cin >> passes;
            double best = 0;
            for (int pass = 0; pass < passes; ++pass) {
                const auto start = std::chrono::steady_clock::now();
                for (std::size_t first = 0; first < floor.keys.size(); first += floor.batch)
                    floor.read_batch(first, std::min(floor.batch, floor.keys.size() - first));
                const double ns = std::chrono::duration<double, std::nano>(
                                      std::chrono::steady_clock::now() - start)
                                      .count() /
                                  static_cast<double>(floor.keys.size());
                if (pass == 0 || ns < best) best = ns;
            }
            std::printf("%.3f\n", best);
        } else if (command == "check") {
            for (std::size_t first = 0; first < floor.keys.size(); first += floor.batch) {
                const std::size_t n = std::min(floor.batch, floor.keys.size() - first);
                floor.read_batch(first, n);
                const std::size_t bytes = n * static_cast<std::size_t>(3 * floor.height *
                                                                       floor.width);
                std::uint64_t weighted = 0;
                std::int64_t label_sum = 0;
                for (std::size_t i = 0; i < bytes; ++i)
                    weighted += static_cast<std::uint64_t>(floor.images[i]) * (i % 251 + 1);
                for (std::size_t i = 0; i < n; ++i) label_sum += floor.labels[i];
                std::printf("%llu %lld\n", static_cast<unsigned long long>(weighted),
                            static_cast<long long>(label_sum));
            }
            std::printf("end\n");
        } else {
            fail("unknown command " + command);
        }
        std::fflush(stdout);
    }
    libdeflate_free_decompressor(floor.decompressor);
    mdb_txn_abort(floor.txn);
    mdb_env_close(floor.env);
    return 0;
}
