// The runtime's term functions that the decoder calls, made over plain arrays. Only what the
// decoder needs is here; fuzz/run.sh links any other runtime function it names to a stub
// that reports it and aborts.

#include "fake_nif.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fake_nif {
namespace {

// Handles below `first_node` are the atoms and the exception, fixed for the whole run: the
// decoder makes its atoms once and keeps them across calls, as the runtime allows.
constexpr ERL_NIF_TERM atom_base = 1;  // 1 + atom_name
constexpr ERL_NIF_TERM exception_term = 8;
constexpr ERL_NIF_TERM first_node = 16;

struct store {
    std::vector<node> nodes;
    std::vector<ERL_NIF_TERM> elements;
    std::vector<void*> owned;  // binaries' bytes
    node fixed[first_node] = {};

    store() {
        for (int a = 0; a < 4; ++a) {
            node& n = fixed[atom_base + static_cast<ERL_NIF_TERM>(a)];
            n.k = kind::atom;
            n.atom = static_cast<atom_name>(a);
        }
        fixed[exception_term].k = kind::exception;
    }
    store(const store&) = delete;
    store& operator=(const store&) = delete;
    ~store() {
        for (void* p : owned) std::free(p);
    }
};

store& the_store() {
    static store s;
    return s;
}

[[noreturn]] void bad(const char* what) {
    (void)std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

ERL_NIF_TERM add(const node& n) {
    store& s = the_store();
    s.nodes.push_back(n);
    return first_node + s.nodes.size() - 1;
}

node blank(kind k) {
    node n{};
    n.k = k;
    return n;
}

ERL_NIF_TERM cons(ERL_NIF_TERM head, ERL_NIF_TERM tail) {
    node n = blank(kind::cons);
    n.head = head;
    n.tail = tail;
    return add(n);
}

ERL_NIF_TERM list_of(const ERL_NIF_TERM* items, std::size_t count) {
    ERL_NIF_TERM list = add(blank(kind::empty_list));
    for (std::size_t i = count; i-- > 0;) list = cons(items[i], list);
    return list;
}

ERL_NIF_TERM tuple_of(const ERL_NIF_TERM* items, std::size_t count) {
    store& s = the_store();
    node n = blank(kind::tuple);
    n.first = s.elements.size();
    n.size = count;
    s.elements.insert(s.elements.end(), items, items + count);
    return add(n);
}

ERL_NIF_TERM binary_of(void* bytes, std::size_t size) {
    the_store().owned.push_back(bytes);
    node n = blank(kind::binary);
    n.bytes = static_cast<const std::uint8_t*>(bytes);
    n.size = size;
    return add(n);
}

ERL_NIF_TERM integer(std::int64_t i) {
    node n = blank(kind::integer);
    n.i = i;
    return add(n);
}

}  // namespace

ErlNifEnv* env() {
    static char dummy;
    return reinterpret_cast<ErlNifEnv*>(&dummy);
}

const node& get(ERL_NIF_TERM t) {
    store& s = the_store();
    if (t < first_node) {
        if ((t < atom_base || t >= atom_base + 4) && t != exception_term) bad("a term no stand-in made");
        return s.fixed[t];
    }
    if (t - first_node >= s.nodes.size()) bad("a term no stand-in made");
    return s.nodes[t - first_node];
}

ERL_NIF_TERM element(const node& tuple, std::size_t i) { return the_store().elements[tuple.first + i]; }

void reset() {
    store& s = the_store();
    for (void* p : s.owned) std::free(p);
    s.owned.clear();
    s.nodes.clear();
    s.elements.clear();
}

}  // namespace fake_nif

using fake_nif::add;
using fake_nif::blank;
using fake_nif::kind;

extern "C" {

ERL_NIF_TERM enif_make_atom(ErlNifEnv* /*env*/, const char* name) {
    fake_nif::atom_name a = fake_nif::atom_name::other;
    if (std::strcmp(name, "nil") == 0) a = fake_nif::atom_name::nil;
    if (std::strcmp(name, "true") == 0) a = fake_nif::atom_name::true_;
    if (std::strcmp(name, "false") == 0) a = fake_nif::atom_name::false_;
    return fake_nif::atom_base + static_cast<ERL_NIF_TERM>(a);
}

ERL_NIF_TERM enif_make_int(ErlNifEnv* /*env*/, int i) { return fake_nif::integer(i); }

ERL_NIF_TERM enif_make_long(ErlNifEnv* /*env*/, long i) { return fake_nif::integer(i); }

ERL_NIF_TERM enif_make_ulong(ErlNifEnv* /*env*/, unsigned long u) {
    fake_nif::node n = blank(kind::integer);
    n.is_unsigned = true;
    n.u = u;
    return add(n);
}

ERL_NIF_TERM enif_make_double(ErlNifEnv* /*env*/, double d) {
    fake_nif::node n = blank(kind::real);
    n.d = d;
    return add(n);
}

int enif_alloc_binary(size_t size, ErlNifBinary* bin) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return 0;
    bin->size = size;
    bin->data = static_cast<unsigned char*>(p);
    return 1;
}

void enif_release_binary(ErlNifBinary* bin) { std::free(bin->data); }

ERL_NIF_TERM enif_make_binary(ErlNifEnv* /*env*/, ErlNifBinary* bin) {
    return fake_nif::binary_of(bin->data, bin->size);
}

unsigned char* enif_make_new_binary(ErlNifEnv* /*env*/, size_t size, ERL_NIF_TERM* termp) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    *termp = fake_nif::binary_of(p, size);
    return static_cast<unsigned char*>(p);
}

ERL_NIF_TERM enif_make_list_cell(ErlNifEnv* /*env*/, ERL_NIF_TERM car, ERL_NIF_TERM cdr) {
    return fake_nif::cons(car, cdr);
}

ERL_NIF_TERM enif_make_list_from_array(ErlNifEnv* /*env*/, const ERL_NIF_TERM arr[], unsigned cnt) {
    return fake_nif::list_of(arr, cnt);
}

ERL_NIF_TERM enif_make_tuple_from_array(ErlNifEnv* /*env*/, const ERL_NIF_TERM arr[], unsigned cnt) {
    return fake_nif::tuple_of(arr, cnt);
}

ERL_NIF_TERM enif_make_list(ErlNifEnv* /*env*/, unsigned cnt, ...) {
    std::vector<ERL_NIF_TERM> items(cnt);
    va_list ap;
    va_start(ap, cnt);
    for (unsigned i = 0; i < cnt; ++i) items[i] = va_arg(ap, ERL_NIF_TERM);
    va_end(ap);
    return fake_nif::list_of(items.data(), cnt);
}

ERL_NIF_TERM enif_make_tuple(ErlNifEnv* /*env*/, unsigned cnt, ...) {
    std::vector<ERL_NIF_TERM> items(cnt);
    va_list ap;
    va_start(ap, cnt);
    for (unsigned i = 0; i < cnt; ++i) items[i] = va_arg(ap, ERL_NIF_TERM);
    va_end(ap);
    return fake_nif::tuple_of(items.data(), cnt);
}

ERL_NIF_TERM enif_make_string_len(ErlNifEnv* /*env*/, const char* string, size_t len,
                                  ErlNifCharEncoding /*enc*/) {
    std::vector<ERL_NIF_TERM> items(len);
    for (size_t i = 0; i < len; ++i) items[i] = fake_nif::integer(static_cast<unsigned char>(string[i]));
    return fake_nif::list_of(items.data(), len);
}

ERL_NIF_TERM enif_make_badarg(ErlNifEnv* /*env*/) { return fake_nif::exception_term; }

int enif_is_exception(ErlNifEnv* /*env*/, ERL_NIF_TERM term) {
    return term == fake_nif::exception_term ? 1 : 0;
}

int enif_consume_timeslice(ErlNifEnv* /*env*/, int percent) {
    if (percent < 1 || percent > 100) fake_nif::bad("enif_consume_timeslice outside 1..100");
    return 0;
}

}  // extern "C"
