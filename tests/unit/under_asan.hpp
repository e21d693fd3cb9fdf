// ZORV_UNDER_ASAN / ZORV_UNDER_TSAN: this test binary runs under AddressSanitizer or
// ThreadSanitizer. GCC says so with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang only through
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZORV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORV_UNDER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define ZORV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORV_UNDER_TSAN 1
#endif
#endif
