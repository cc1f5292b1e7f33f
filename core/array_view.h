// A numpy array as the strided view the kernels work on.
#ifndef TEMBRIX_CORE_ARRAY_VIEW_H
#define TEMBRIX_CORE_ARRAY_VIEW_H

#include "core/numpy.h"
#include "kernels/image_view.h"

namespace tembrix {

// Where a 3-D array keeps its channels: along its last axis (height, width, channels), as
// images usually are, or its first (channels, height, width), as records may store them.
enum class ChannelAxis { last, first };

// A 2-D array as one channel, a 3-D one with its channels along `channels`.
inline ImageView view_of(PyArrayObject* array, ChannelAxis channels = ChannelAxis::last) {
    const npy_intp* shape = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    char* data = static_cast<char*>(PyArray_DATA(array));
    if (PyArray_NDIM(array) == 2) return {data, 1, shape[0], shape[1], 0, strides[0], strides[1]};
    if (channels == ChannelAxis::first)
        return {data, shape[0], shape[1], shape[2], strides[0], strides[1], strides[2]};
    return {data, shape[2], shape[0], shape[1], strides[2], strides[0], strides[1]};
}

}  // namespace tembrix

#endif  // TEMBRIX_CORE_ARRAY_VIEW_H
