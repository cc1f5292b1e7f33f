// A minimal test harness for the native tests: TEST registers a case, CHECK records a failure
// and goes on, REQUIRE records it and leaves the case.
#ifndef TEMBRIX_TESTS_NATIVE_CHECK_H
#define TEMBRIX_TESTS_NATIVE_CHECK_H

#include <cstdio>
#include <vector>

namespace check {

struct Case {
    const char* name;
    void (*run)();
};

inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

inline int& failures() {
    static int count = 0;
    return count;
}

struct Registrar {
    Registrar(const char* name, void (*run)()) { cases().push_back({name, run}); }
};

inline bool record(bool ok, const char* expression, const char* file, int line) {
    if (!ok) {
        ++failures();
        std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, expression);
    }
    return ok;
}

}  // namespace check

#define TEST(name)                                                \
    static void test_##name();                                    \
    static check::Registrar registrar_##name(#name, test_##name); \
    static void test_##name()

#define CHECK(cond) check::record(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
#define REQUIRE(cond)             \
    do {                          \
        if (!CHECK(cond)) return; \
    } while (0)

#endif  // TEMBRIX_TESTS_NATIVE_CHECK_H
