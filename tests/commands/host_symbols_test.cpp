// The host program, and it alone, asks GnuTLS not to set itself up: a program
// that reads documents in its own process (the tests of the reader do) needs
// GnuTLS's digests, which the PDF library takes from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <string>

namespace {

std::string dynamic_symbols(const std::string& program) {
    std::string out;
    FILE* nm = ::popen(("nm -D --defined-only '" + program + "' 2>&1").c_str(), "r");
    if (!nm) return out;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, nm)) > 0;) out.append(chunk, n);
    ::pclose(nm);
    return out;
}

TEST(HostSymbols, OnlyTheHostProgramLeavesGnuTlsIdle) {
    const std::string symbols = dynamic_symbols(TLX_HOST_PROGRAM);
    ASSERT_NE(symbols.find(" T "), std::string::npos) << symbols;
    EXPECT_NE(symbols.find(" T _gnutls_global_init_skip\n"), std::string::npos) << symbols;
    // This test program links the same HTTP client and keeps GnuTLS's own
    // answer (its library's definition, which sets it up).
    if (void* hook = ::dlsym(RTLD_DEFAULT, "_gnutls_global_init_skip")) {
        Dl_info info{};
        ASSERT_NE(::dladdr(hook, &info), 0);
        EXPECT_NE(std::string(info.dli_fname ? info.dli_fname : "").find("libgnutls"), std::string::npos)
            << info.dli_fname;
    }
}

}  // namespace
