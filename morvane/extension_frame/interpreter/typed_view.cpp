/*
 * Acquires a buffer from an exporter, checks its element type, rank and layout once, and copies
 * its extents, strides and base address into the view's layout fields. acquire asks for a
 * C-contiguous buffer that carries a format, writable on request, and runs check_buffer.
 * acquire_strided asks for strides and a format and runs check_strided_buffer, which takes the
 * first of several element types that the format matches. When a check fails, the buffer is
 * released before -1 is returned. A view therefore holds exactly one acquired buffer, holds the
 * None marker, or is empty.
 */
#include "typed_view.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "object_ref.hpp"

namespace morvane {
namespace {

// PyBUF_C_CONTIGUOUS includes PyBUF_STRIDES, so an exporter may still supply a strides array;
// check_c_contiguous then verifies it.
constexpr int read_only_request = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
constexpr int writable_request = read_only_request | PyBUF_WRITABLE;

// Only counts above one are pluralised, giving "1 byte" and "2 bytes".
const char* plural(Py_ssize_t count) noexcept { return count > 1 ? "s" : ""; }

// Refuses a buffer whose item size differs from the element type's size even when the format text
// matched; an itemsize of 8 against a 4-byte type reads "(8 bytes)" and "(4 bytes)".
int check_item_size(const Py_buffer& buffer, const element_type& element) noexcept {
    if (static_cast<std::size_t>(buffer.itemsize) == element.size) {
        return 0;
    }
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                 static_cast<std::size_t>(buffer.itemsize), plural(buffer.itemsize),
                 element.name, element.size, plural(static_cast<Py_ssize_t>(element.size)));
    return -1;
}

// Every axis but the last may step by any multiple of the item size; the
// last must be contiguous. Axes of extent 0 or 1 are never stepped along.
int check_axes(const Py_buffer& buffer) noexcept {
    // With ndim 0, last is -1 and the loop does not run, so a zero-dimensional buffer passes.
    const int last = buffer.ndim - 1;
    for (int d = 0; d <= last; ++d) {
        if (buffer.shape[d] > 1) {
            if (buffer.strides != nullptr) {
                const Py_ssize_t stride = buffer.strides[d];
                const Py_ssize_t magnitude = stride < 0 ? -stride : stride;
                // The last axis must step forward by exactly one item. The other axes only need a
                // step at least one item long in either direction. For 4-byte items, a stride of
                // -8 on axis 0 passes, while -4 on the last axis fails.
                if (d == last ? stride != buffer.itemsize : magnitude < buffer.itemsize) {
                    PyErr_SetString(PyExc_ValueError,
                                    "Buffer and memoryview are not contiguous in the same "
                                    "dimension.");
                    return -1;
                }
            } else if (buffer.suboffsets != nullptr) {
                PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
                return -1;
            }
        }
        // A non-negative suboffset means pointers must be followed in that dimension, which plain
        // address arithmetic cannot do.
        if (buffer.suboffsets != nullptr && buffer.suboffsets[d] >= 0) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer not compatible with direct access in dimension %d.", d);
            return -1;
        }
    }
    return 0;
}

int check_c_contiguous(const Py_buffer& buffer) noexcept {
    if (buffer.strides == nullptr) {
        return 0;
    }
    Py_ssize_t expected = buffer.itemsize;
    // Walks from the last axis to the first, expecting each stride to be the item size times the
    // extents after it. For 8-byte items of shape (2, 3), the strides must be (24, 8). Axes of
    // extent 0 or 1 may carry any stride.
    for (int d = buffer.ndim - 1; d >= 0; --d) {
        if (buffer.shape[d] > 1 && buffer.strides[d] != expected) {
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
            return -1;
        }
        // Only an exporter whose extents overstate its length can overflow.
        if (__builtin_mul_overflow(expected, buffer.shape[d], &expected)) {
            PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
            return -1;
        }
    }
    return 0;
}

int check_buffer(const Py_buffer& buffer, const element_type& element, int rank) noexcept {
    if (buffer.ndim != rank) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", rank,
                     buffer.ndim);
        return -1;
    }
    if (buffer.shape == nullptr) {
        // Only a broken exporter answers a request for strides without a shape.
        PyErr_SetString(PyExc_ValueError, "Buffer exposes no shape");
        return -1;
    }
    // No format text means unsigned bytes. The matcher builds its message in
    // a std::string: memory running out there is a MemoryError, not the end
    // of the process.
    std::string message;
    try {
        message = match_buffer_format(element, buffer.format == nullptr ? "B" : buffer.format);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    if (!message.empty()) {
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return -1;
    }
    if (check_item_size(buffer, element) < 0) {
        return -1;
    }
    // An empty buffer has no element to reach, so its axes and strides go unchecked.
    if (buffer.len <= 0) {
        return 0;
    }
    if (check_axes(buffer) < 0) {
        return -1;
    }
    return check_c_contiguous(buffer);
}

// The index of the first of `elements` that `buffer`'s format describes, or
// -1 with ValueError set. The matcher and the message are std::strings: as in
// check_buffer, memory running out there is a MemoryError, not the end of the
// process.
int matching_element(const Py_buffer& buffer, const element_type* const* elements,
                     std::size_t count) noexcept {
    const char* format = buffer.format == nullptr ? "B" : buffer.format;
    try {
        for (std::size_t i = 0; i < count; ++i) {
            // The first match wins, so the order of elements settles between types that accept the
            // same format.
            if (match_buffer_format(*elements[i], format).empty()) {
                return static_cast<int>(i);
            }
        }
        std::string expected;
        for (std::size_t i = 0; i < count; ++i) {
            expected += (i == 0 ? "'" : ", '") + std::string(elements[i]->name) + "'";
        }
        // %R shows the format as a bytes literal. If making the bytes fails, its exception stands
        // instead of the ValueError.
        object_ref format_text(PyBytes_FromString(format));
        if (format_text) {
            PyErr_Format(PyExc_ValueError,
                         "Buffer dtype mismatch, expected one of %s but got format %R",
                         expected.c_str(), format_text.get());
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return -1;
}

// Steps that are whole numbers of aligned items keep every element aligned.
int check_item_steps(const Py_buffer& buffer) noexcept {
    const Py_ssize_t size = buffer.itemsize;
    // For 8-byte items at an address divisible by 8 with strides (-16, 8), every element falls on
    // a multiple of 8; a stride of 12 would fail. Axes of extent 0 or 1 are skipped.
    bool aligned = reinterpret_cast<std::uintptr_t>(buffer.buf) % size == 0;
    for (int d = 0; d < buffer.ndim; ++d) {
        aligned = aligned && (buffer.shape[d] <= 1 || buffer.strides[d] % size == 0);
    }
    if (!aligned) {
        PyErr_SetString(PyExc_ValueError,
                        "Buffer elements are not aligned to their size; pass a copy.");
        return -1;
    }
    return 0;
}

// The index of the element type matched, or -1 with an exception set.
int check_strided_buffer(const Py_buffer& buffer, const element_type* const* elements,
                         std::size_t count, int rank, element_alignment alignment) noexcept {
    if (buffer.ndim != rank) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer has wrong number of dimensions (expected %d, got %d)", rank,
                     buffer.ndim);
        return -1;
    }
    if (buffer.shape == nullptr || buffer.strides == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Buffer exposes no shape or strides");
        return -1;
    }
    if (buffer.suboffsets != nullptr) {
        PyErr_SetString(PyExc_ValueError, "Buffer exposes suboffsets");
        return -1;
    }
    // The type is matched before the item size is checked, because the size to compare depends on
    // which type matched.
    const int matched = matching_element(buffer, elements, count);
    // Alignment is tested only when required and only for a non-empty buffer, whose address is
    // actually read.
    if (matched < 0 || check_item_size(buffer, *elements[matched]) < 0 ||
        (alignment == element_alignment::required && buffer.len > 0 &&
         check_item_steps(buffer) < 0)) {
        return -1;
    }
    return matched;
}

}  // namespace

int typed_view::acquire_strided(PyObject* object, const element_type* const* elements,
                                std::size_t count, int rank,
                                element_alignment alignment) noexcept {
    // PyBUF_STRIDES makes no demand on contiguity, so sliced, transposed and broadcast arrays are
    // exported where they lie.
    if (PyObject_GetBuffer(object, &buffer_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        return -1;
    }
    const int matched = check_strided_buffer(buffer_, elements, count, rank, alignment);
    if (matched < 0) {
        PyBuffer_Release(&buffer_);
        return -1;
    }
    // Copies rank axes, which check_strided_buffer has already made equal to ndim.
    for (int d = 0; d < rank; ++d) {
        shape[d] = buffer_.shape[d];
        strides[d] = buffer_.strides[d];
    }
    data = static_cast<char*>(buffer_.buf);
    memview_ = owner_state::acquired;
    return matched;
}

int typed_view::acquire(PyObject* object, const element_type& element, int rank,
                        view_access access) noexcept {
    // Nothing is acquired; the marker tells release there is no buffer to give back.
    if (object == Py_None) {
        memview_ = owner_state::none_marker;
        return 0;
    }
    const int request = access == view_access::writable ? writable_request : read_only_request;
    if (PyObject_GetBuffer(object, &buffer_, request) < 0) {
        return -1;
    }
    if (check_buffer(buffer_, element, rank) < 0) {
        PyBuffer_Release(&buffer_);
        return -1;
    }
    // Strides left out are those of the C layout. The extents of an empty
    // buffer may multiply past 64 bits; its strides are never stepped along.
    std::int64_t stride = buffer_.itemsize;
    // With no strides, shape (2, 3, 4) of 4-byte items gives strides (48, 16, 4). An overflowing
    // running product becomes 0 rather than wrapping.
    for (int d = rank - 1; d >= 0; --d) {
        shape[d] = buffer_.shape[d];
        strides[d] = buffer_.strides != nullptr ? buffer_.strides[d] : stride;
        if (__builtin_mul_overflow(stride, buffer_.shape[d], &stride)) {
            stride = 0;
        }
    }
    data = static_cast<char*>(buffer_.buf);
    memview_ = owner_state::acquired;
    return 0;
}

namespace {

// Builds the message's tuple of ints. On any failure it drops the partial tuple, which ends the
// loop, and returns null with the exception set.
PyObject* shape_tuple(const std::int64_t* extents, std::size_t rank) noexcept {
    PyObject* shape = PyTuple_New(static_cast<Py_ssize_t>(rank));
    for (std::size_t d = 0; shape != nullptr && d < rank; ++d) {
        PyObject* extent = PyLong_FromLongLong(extents[d]);
        if (extent == nullptr) {
            Py_CLEAR(shape);
        } else {
            PyTuple_SET_ITEM(shape, d, extent);
        }
    }
    return shape;
}

}  // namespace

int check_allocated_extents(const typed_view& view,
                            std::initializer_list<std::int64_t> expected) noexcept {
    // Reads expected.size() extents of the view, so expected must list one extent per axis.
    if (std::equal(expected.begin(), expected.end(), view.shape)) {
        return 0;
    }
    object_ref got(shape_tuple(view.shape, expected.size()));
    object_ref wanted(shape_tuple(expected.begin(), expected.size()));
    // If either tuple could not be made, its exception is left set in place of the ValueError.
    if (got && wanted) {
        PyErr_Format(PyExc_ValueError, "Allocated array has shape %R, expected %R.", got.get(),
                     wanted.get());
    }
    return -1;
}

void typed_view::release() noexcept {
    // Only an acquired view holds a buffer. Every state ends empty, so a second release does
    // nothing.
    if (memview_ == owner_state::acquired) {
        PyBuffer_Release(&buffer_);
        data = nullptr;
    }
    memview_ = owner_state::empty;
}

}  // namespace morvane
