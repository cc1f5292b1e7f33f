// Another library of the process with the same schema file: tembrix_io.proto compiled against
// the system's shared libprotobuf, so its Datum class is registered in that runtime's generated
// pool. tests/python/test_protobuf_isolation.py loads it beside tembrix.core.
#include <google/protobuf/descriptor.h>

#include <cstring>
#include <string>

#include "datum/tembrix_io.pb.h"

extern "C" {

// 1 when this library's runtime has the schema file in its generated pool.
int foreign_schema_registered() {
    return google::protobuf::DescriptorPool::generated_pool()->FindFileByName("tembrix_io.proto") !=
           nullptr;
}

// Writes the record of a planar uint8 payload (channels x height x width bytes) into `out`:
// its size, or -1 when `capacity` is too small.
long foreign_datum_serialize(int channels, int height, int width, int label, const char* data,
                             char* out, long capacity) {
    tembrix_io::Datum datum;
    datum.set_channels(channels);
    datum.set_height(height);
    datum.set_width(width);
    datum.set_label(label);
    datum.set_data(data, static_cast<std::size_t>(channels) * height * width);
    const std::string record = datum.SerializeAsString();
    if (static_cast<long>(record.size()) > capacity) return -1;
    std::memcpy(out, record.data(), record.size());
    return static_cast<long>(record.size());
}

// Parses a record: 0 with channels, height, width and label in `fields` and the payload in
// `payload` (its size in *payload_size), -1 when it does not parse or the payload does not fit.
int foreign_datum_parse(const char* record, long size, int* fields, char* payload, long capacity,
                        long* payload_size) {
    tembrix_io::Datum datum;
    if (!datum.ParseFromArray(record, static_cast<int>(size))) return -1;
    if (static_cast<long>(datum.data().size()) > capacity) return -1;
    fields[0] = datum.channels();
    fields[1] = datum.height();
    fields[2] = datum.width();
    fields[3] = datum.label();
    std::memcpy(payload, datum.data().data(), datum.data().size());
    *payload_size = static_cast<long>(datum.data().size());
    return 0;
}

}  // extern "C"
