// A numpy array as the strided view the kernels work on.
#ifndef TEMBRIX_CORE_ARRAY_VIEW_H
#define TEMBRIX_CORE_ARRAY_VIEW_H

#include "core/numpy.h"
#include "kernels/image_view.h"

namespace tembrix {

// A 2-D array as one channel, a 3-D one with its third axis as channels.
inline ImageView view_of(PyArrayObject* array) {
    const npy_intp* shape = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const bool planar = PyArray_NDIM(array) == 2;
    return {static_cast<char*>(PyArray_DATA(array)),
            planar ? 1 : shape[2],
            shape[0],
            shape[1],
            planar ? 0 : strides[2],
            strides[0],
            strides[1]};
}

}  // namespace tembrix

#endif  // TEMBRIX_CORE_ARRAY_VIEW_H
