#pragma once
// QUILLMUX_SANITIZED_BUILD is defined in AddressSanitizer and
// ThreadSanitizer builds, where real-time tests cannot keep the pace they
// check and skip instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLMUX_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLMUX_SANITIZED_BUILD 1
#endif
#endif
