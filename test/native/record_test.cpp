// Opens the shipped library outside the VM and checks the registration record it exports.
// Only nif_init is called, so the runtime's own symbols never need resolving (RTLD_LAZY).

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <erl_nif.h>
#include <gtest/gtest.h>

namespace {

// Without QUILLON_SO the path is relative, so the tests then have to run from the directory that
// holds priv.
std::string library_path() {
    const char* p = std::getenv("QUILLON_SO");
    return p != nullptr ? p : "priv/quillon.so";
}

struct library {
    // The temporary string lives until the end of this full expression, so the pointer from
    // c_str() stays valid for the whole dlopen call.
    void* handle = dlopen(library_path().c_str(), RTLD_LAZY | RTLD_LOCAL);
    ~library() {
        // Runs even when an ASSERT leaves the test early. Entry pointers refer into the loaded
        // library, so they must not be used after this.
        if (handle != nullptr) dlclose(handle);
    }
};

using init_fn = ErlNifEntry* (*)();

TEST(Registration, RecordHoldsTheModuleAndItsTwoFunctions) {
    library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto init = reinterpret_cast<init_fn>(dlsym(lib.handle, "nif_init"));
    ASSERT_NE(init, nullptr) << "nif_init is not exported under its plain name";

    ErlNifEntry* entry = init();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, init()) << "every call gives the same record";

    EXPECT_EQ(entry->major, ERL_NIF_MAJOR_VERSION);
    EXPECT_EQ(entry->minor, ERL_NIF_MINOR_VERSION);
    // The checks above compare with the header this test is built against; these fixed numbers
    // also fail when library and header move together to another version.
    EXPECT_EQ(entry->major, 2);
    EXPECT_EQ(entry->minor, 16);
    EXPECT_STREQ(entry->name, "quillon");
    EXPECT_STREQ(entry->vm_variant, "beam.vanilla");
    EXPECT_EQ(entry->load, nullptr);
    EXPECT_EQ(entry->reload, nullptr);
    EXPECT_EQ(entry->unload, nullptr);
    ASSERT_NE(entry->upgrade, nullptr);

    // Stops the test here on a mismatch, because funcs[1] is read below and a shorter table would
    // be overrun.
    ASSERT_EQ(entry->num_of_funcs, 2);
    EXPECT_STREQ(entry->funcs[0].name, "pack");
    EXPECT_EQ(entry->funcs[0].arity, 1u);
    EXPECT_NE(entry->funcs[0].fptr, nullptr);
    EXPECT_EQ(entry->funcs[0].flags, 0u) << "pack/1 is an ordinary native function";
    EXPECT_STREQ(entry->funcs[1].name, "unpack_stream");
    EXPECT_EQ(entry->funcs[1].arity, 1u);
    EXPECT_NE(entry->funcs[1].fptr, nullptr);
    EXPECT_EQ(entry->funcs[1].flags, 0u) << "unpack_stream/1 is an ordinary native function";
    EXPECT_NE(entry->funcs[0].fptr, entry->funcs[1].fptr);
}

TEST(Registration, UpgradeAlwaysSucceeds) {
    library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ErlNifEntry* entry = reinterpret_cast<init_fn>(dlsym(lib.handle, "nif_init"))();
    void* priv = nullptr;
    // A non-null value that points at nothing usable, so an upgrade that followed the old private
    // data would most likely crash.
    void* old_priv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(entry->upgrade(nullptr, &priv, &old_priv, 0), 0);
    EXPECT_EQ(entry->upgrade(nullptr, nullptr, nullptr, 42), 0);
    EXPECT_EQ(priv, nullptr) << "the library has no private data to carry over";
}

}  // namespace
