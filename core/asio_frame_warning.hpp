// Turns off one false warning of GCC 14 around a coroutine that draws it.
//
// On some of Boost.Asio's coroutines GCC warns that the frame is freed by a mismatched operator
// delete (-Wmismatched-new-delete, at the coroutine's closing brace). The pair matches: Asio gives
// its frames their own operator new and operator delete (awaitable_frame_base, which keeps freed
// frames for reuse on the thread), the first taking memory from aligned_alloc and the second giving
// it back with free. Where GCC inlines the operator new into the coroutine but not the operator
// delete, it pairs aligned_alloc with the class's operator delete and takes them for a mismatch.
// The warning stays on everywhere else, where a mismatch would be a real fault.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define VELMORA_ASIO_FRAME_WARNING_OFF \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define VELMORA_ASIO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define VELMORA_ASIO_FRAME_WARNING_OFF
#define VELMORA_ASIO_FRAME_WARNING_ON
#endif
