#pragma once
// Tests that ask for impossible sizes on purpose include this once: under the address or
// thread sanitizer (gcc or clang) its allocator must refuse them with null, as the real
// one does, instead of stopping the test.

#if defined(__SANITIZE_ADDRESS__)
#define TAMZO_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TAMZO_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMZO_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TAMZO_TEST_TSAN 1
#endif
#endif

#if defined(TAMZO_TEST_ASAN)
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(TAMZO_TEST_TSAN)
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }
#endif
