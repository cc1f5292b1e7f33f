// datum_serialize / datum_deserialize: numpy images to and from Datum record bytes, optionally
// through zlib. Writing: the binding parses, validates and sizes, kernels/datum/wire lays out the
// record and kernels/datum/payload copies the pixels. Reading: the binding inflates and hands
// the record to kernels/datum/decoder, which has the image made here as a numpy array. Payload
// copies of large images run without the interpreter lock.
#include <cstdint>
#include <limits>

#include "core/array_view.h"
#include "core/functions.h"
#include "core/gil.h"
#include "core/numpy.h"
#include "core/py_compat.h"
#include "core/ref.h"
#include "core/snapshot.h"
#include "kernels/datum/decoder.h"
#include "kernels/datum/payload.h"
#include "kernels/datum/wire.h"

using tembrix::ImageView;
using tembrix::Ref;

namespace {

// Below this many payload bytes the copy is quicker than handing the lock to another thread.
constexpr std::size_t kReleaseLockFrom = 64 * 1024;

template <class Copy>
void copy_payload(std::size_t bytes, Copy copy) {
    tembrix::run_released(bytes, kReleaseLockFrom, copy);
}

bool fits_int32(npy_intp value) { return value <= std::numeric_limits<std::int32_t>::max(); }

// The record's own label: the low 32 bits of the integer conversion, read as signed.
bool convert_label(PyObject* label, std::int32_t* value) {
    const long number = tbx_as_long(label);
    if (number == -1 && PyErr_Occurred()) return false;
    *value = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
    return true;
}

PyObject* too_large() {
    PyErr_SetString(PyExc_ValueError, "datum_serialize(): image too large for a record");
    return nullptr;
}

// The record, or its zlib stream at `level` when that is not 0. `plan` comes with the label
// set; the label was converted before anything of the array was read, as the conversion may
// run Python code that resizes the array in place.
PyObject* serialize(PyArrayObject* im, tembrix::RecordPlan plan, unsigned int level, bool packed) {
    if (PyArray_NDIM(im) != 2 && PyArray_NDIM(im) != 3) {
        PyErr_Format(PyExc_ValueError, "datum_serialize() needs a 2-D or 3-D image, not %d-D",
                     PyArray_NDIM(im));
        return nullptr;
    }
    if (PyArray_NDIM(im) == 2 && !packed) {
        PyErr_SetString(PyExc_ValueError,
                        "datum_serialize(): a 2-D image has no planar layout; use packed=True");
        return nullptr;
    }
    // By the layout table: interleaved (or 2-D) when packed, planar otherwise.
    const ImageView view =
        tembrix::view_of(im, packed ? tembrix::ChannelAxis::last : tembrix::ChannelAxis::first);
    const int type = PyArray_TYPE(im);
    if (type != NPY_UBYTE && type != NPY_FLOAT32) {
        PyErr_SetString(PyExc_ValueError,
                        "datum_serialize(): the image's values must be uint8 or float32");
        return nullptr;
    }
    if (!fits_int32(view.channels) || !fits_int32(view.height) || !fits_int32(view.width))
        return too_large();
    plan.channels = static_cast<std::int32_t>(view.channels);
    plan.height = static_cast<std::int32_t>(view.height);
    plan.width = static_cast<std::int32_t>(view.width);
    plan.floats = type == NPY_FLOAT32;
    if (tembrix::value_count(plan.channels, plan.height, plan.width, &plan.values) !=
        tembrix::Dimensions::valid)
        return too_large();
    // One byte per uint8 value, five per float32 value (key and value): the size says it all.
    if (plan.size() > tembrix::kMaxRecordSize) return too_large();

    Ref record(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(plan.size())));
    if (!record) return nullptr;
    unsigned char* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(record.get()));
    unsigned char* payload = plan.write(out);
    if (plan.floats)
        copy_payload(5 * plan.values, [&] { tembrix::gather_float_fields(view, payload); });
    else
        copy_payload(plan.values, [&] { tembrix::gather_bytes(view, payload); });
    if (level == 0) return record.release();
    return PyObject_CallFunction(tembrix::zlib_compress, const_cast<char*>("OI"), record.get(),
                                 level);
}

// The image of a record as a new array: (height, width, channels) when `unpack`, (channels,
// height, width) otherwise.
class ArraySink final : public tembrix::ImageSink {
  public:
    explicit ArraySink(bool unpack) : unpack_(unpack) {}

    bool make_image(tembrix::PayloadType type, std::int32_t channels, std::int32_t height,
                    std::int32_t width, ImageView* image) override {
        npy_intp dims[3] = {channels, height, width};
        if (unpack_) {
            dims[0] = height;
            dims[1] = width;
            dims[2] = channels;
        }
        array_.reset(PyArray_SimpleNew(
            3, dims, type == tembrix::PayloadType::bytes ? NPY_UBYTE : NPY_FLOAT32));
        if (!array_) return false;
        // The array's own strides: numpy computed them, so no product here can overflow, even
        // for an empty array.
        const tembrix::ChannelAxis channels_along =
            unpack_ ? tembrix::ChannelAxis::last : tembrix::ChannelAxis::first;
        *image = tembrix::view_of(reinterpret_cast<PyArrayObject*>(array_.get()), channels_along);
        return true;
    }

    void run_copy(std::size_t bytes, tembrix::PayloadCopy& copy) override {
        copy_payload(bytes, [&] { copy.run(); });
    }

    Ref& array() { return array_; }

  private:
    bool unpack_;
    Ref array_;
};

// The Python error for a record that could not be read.
PyObject* decode_error(const tembrix::DecodedRecord& decoded) {
    using tembrix::DecodeStatus;
    const char* what = nullptr;
    switch (decoded.status) {
        case DecodeStatus::record_too_large: what = "record too large"; break;
        case DecodeStatus::no_pixel_data: what = "the record holds no pixel data"; break;
        case DecodeStatus::negative_dimension: what = "negative dimension in the record"; break;
        case DecodeStatus::dimensions_overflow: what = "the record's dimensions overflow"; break;
        case DecodeStatus::too_few_values:
            return PyErr_Format(PyExc_ValueError,
                                "datum_deserialize(): the record holds %zu values where its "
                                "dimensions need %zu",
                                decoded.available, decoded.needed);
        case DecodeStatus::no_image:  // the array's own error is set
        case DecodeStatus::ok: return nullptr;
    }
    return PyErr_Format(PyExc_ValueError, "datum_deserialize(): %s", what);
}

// zlib's inflation of `input`; nullptr without an exception when it is no zlib stream, and with
// MemoryError when memory ran out: what could not be inflated for want of memory may well be
// a stream, and must not be read as a bare record.
Ref try_decompress(PyObject* input, const TbxBytesView& view) {
    // A byte string goes as it is; anything else as a byte string equal to it.
    Ref argument = PyBytes_CheckExact(input) ? Ref::borrowed(input)
                                             : Ref(PyBytes_FromStringAndSize(view.data, view.size));
    Ref result =
        argument
            ? Ref(PyObject_CallFunctionObjArgs(tembrix::zlib_decompress, argument.get(), nullptr))
            : Ref();
    if (result && PyBytes_Check(result.get())) return result;
    if (!result && PyErr_ExceptionMatches(PyExc_MemoryError)) return Ref();
    PyErr_Clear();
    return Ref();
}

PyObject* deserialize(PyObject* input, const TbxBytesView& view, bool unpack) {
    Ref inflated =
        tembrix::zlib_header(reinterpret_cast<const unsigned char*>(view.data), view.size)
            ? try_decompress(input, view)
            : Ref();
    if (!inflated && PyErr_Occurred()) return nullptr;
    const char* bytes = inflated ? PyBytes_AS_STRING(inflated.get()) : view.data;
    const std::size_t size = inflated ? PyBytes_GET_SIZE(inflated.get()) : view.size;
    ArraySink sink(unpack);
    const tembrix::DecodedRecord decoded =
        tembrix::decode_record(reinterpret_cast<const unsigned char*>(bytes), size, sink);
    if (decoded.status != tembrix::DecodeStatus::ok) return decode_error(decoded);
    Ref label = decoded.has_label ? Ref(tbx_int_from_long(decoded.label)) : Ref::borrowed(Py_None);
    if (!label) return nullptr;
    return PyTuple_Pack(2, sink.array().get(), label.get());
}

// Closes a bytes view on every way out, an exception's included.
struct ClosedAtExit {
    TbxBytesView* view;
    ~ClosedAtExit() { tbx_bytes_view_close(view); }
};

// Whether `flag` (nullptr when omitted) is true; -1 with an exception if it cannot tell.
int truth(PyObject* flag) { return flag ? PyObject_IsTrue(flag) : 1; }

}  // namespace

namespace tembrix {

PyObject* py_datum_serialize(PyObject*, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("im"), TBX_CSTR("label"), TBX_CSTR("compression_level"),
                               TBX_CSTR("packed"), nullptr};
    PyObject *im, *label = nullptr, *packed = nullptr;
    unsigned int level = 0;
    // Parsed from a copy that holds them: the conversions may edit the caller's dict.
    Ref own_kwds;
    if (!keywords_snapshot(kwds, &own_kwds) ||
        !PyArg_ParseTupleAndKeywords(args, own_kwds.get(), "O|OIO", keywords, &im, &label, &level,
                                     &packed))
        return nullptr;
    if (!PyArray_Check(im)) {
        PyErr_Format(PyExc_TypeError, "datum_serialize() needs a numpy array, not %.200s",
                     Py_TYPE(im)->tp_name);
        return nullptr;
    }
    // The flag and the label first: their conversions may run Python code that resizes, reshapes
    // or retypes the array in place.
    const int is_packed = truth(packed);
    if (is_packed < 0) return nullptr;
    RecordPlan plan = {};
    plan.has_label = label && label != Py_None;
    if (plan.has_label && !convert_label(label, &plan.label)) return nullptr;
    return serialize(reinterpret_cast<PyArrayObject*>(im), plan, level, is_packed != 0);
}

PyObject* py_datum_deserialize(PyObject*, PyObject* args, PyObject* kwds) {
    static char* keywords[] = {TBX_CSTR("bytes"), TBX_CSTR("unpack"), nullptr};
    PyObject *input, *unpack = nullptr;
    // Parsed from a copy that holds the input: the flag's conversion may edit the caller's dict.
    Ref own_kwds;
    if (!keywords_snapshot(kwds, &own_kwds) ||
        !PyArg_ParseTupleAndKeywords(args, own_kwds.get(), "O|O", keywords, &input, &unpack))
        return nullptr;
    TbxBytesView view;
    if (!tbx_bytes_view_open(input, &view)) return nullptr;
    const ClosedAtExit closer{&view};
    const int is_unpacked = truth(unpack);
    if (is_unpacked < 0) return nullptr;
    return deserialize(input, view, is_unpacked != 0);
}

}  // namespace tembrix
