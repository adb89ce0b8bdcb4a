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
// codec makes its atoms once and keeps them across calls, as the runtime allows. The first
// three atoms are nil, true and false.
constexpr ERL_NIF_TERM atom_base = 1;
constexpr std::size_t atom_cap = 12;
constexpr ERL_NIF_TERM exception_term = atom_base + atom_cap;
constexpr ERL_NIF_TERM first_node = exception_term + 1;

struct store {
    std::vector<node> nodes;
    std::vector<ERL_NIF_TERM> elements;
    std::vector<void*> owned;  // binaries' bytes
    node fixed[first_node] = {};

    std::size_t atoms = 0;

    store() {
        const char* const names[] = {"nil", "true", "false"};
        for (const char* name : names) {
            node& n = fixed[atom_base + atoms];
            n.k = kind::atom;
            n.name = name;
            n.atom = static_cast<atom_name>(atoms++);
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

}  // namespace

ERL_NIF_TERM atom(const char* name) {
    store& s = the_store();
    for (std::size_t a = 0; a < s.atoms; ++a) {
        if (std::strcmp(s.fixed[atom_base + a].name, name) == 0) return atom_base + a;
    }
    if (s.atoms == atom_cap) bad("more atoms than the stand-ins hold");
    node& n = s.fixed[atom_base + s.atoms];
    n.k = kind::atom;
    n.name = name;  // callers pass string literals
    n.atom = atom_name::other;
    return atom_base + s.atoms++;
}

ERL_NIF_TERM integer(std::int64_t i) {
    node n = blank(kind::integer);
    n.i = i;
    return add(n);
}

ERL_NIF_TERM big_integer() {
    node n = blank(kind::integer);
    n.is_big = true;
    return add(n);
}

ERL_NIF_TERM real(double d) {
    node n = blank(kind::real);
    n.d = d;
    return add(n);
}

ERL_NIF_TERM binary(const std::uint8_t* bytes, std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) bad("no memory for a binary");
    if (size != 0) std::memcpy(p, bytes, size);
    return binary_of(p, size);
}

ERL_NIF_TERM bitstring() { return add(blank(kind::bitstring)); }

ERL_NIF_TERM list(const ERL_NIF_TERM* items, std::size_t count, ERL_NIF_TERM tail) {
    ERL_NIF_TERM l = tail;
    for (std::size_t i = count; i-- > 0;) l = cons(items[i], l);
    return l;
}

ERL_NIF_TERM empty_list() { return add(blank(kind::empty_list)); }

ERL_NIF_TERM tuple(const ERL_NIF_TERM* items, std::size_t count) { return tuple_of(items, count); }

ERL_NIF_TERM other() { return add(blank(kind::other)); }

ErlNifEnv* env() {
    static char dummy;
    return reinterpret_cast<ErlNifEnv*>(&dummy);
}

const node& get(ERL_NIF_TERM t) {
    store& s = the_store();
    if (t < first_node) {
        if ((t < atom_base || t >= atom_base + s.atoms) && t != exception_term) bad("a term no stand-in made");
        return s.fixed[t];
    }
    if (t - first_node >= s.nodes.size()) bad("a term no stand-in made");
    return s.nodes[t - first_node];
}

ERL_NIF_TERM element(const node& tuple, std::size_t i) { return the_store().elements[tuple.first + i]; }

const ERL_NIF_TERM& element_ref(const node& tuple, std::size_t i) {
    return the_store().elements[tuple.first + i];
}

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
    // The library names only these; interning its own pointer would outlive nothing here.
    if (std::strcmp(name, "nil") == 0) return fake_nif::atom("nil");
    if (std::strcmp(name, "true") == 0) return fake_nif::atom("true");
    if (std::strcmp(name, "false") == 0) return fake_nif::atom("false");
    if (std::strcmp(name, "error") == 0) return fake_nif::atom("error");
    if (std::strcmp(name, "badarg") == 0) return fake_nif::atom("badarg");
    if (std::strcmp(name, "bin") == 0) return fake_nif::atom("bin");
    if (std::strcmp(name, "ext") == 0) return fake_nif::atom("ext");
    if (std::strcmp(name, "timestamp") == 0) return fake_nif::atom("timestamp");
    fake_nif::bad("enif_make_atom of a name the stand-ins do not know");
}

ERL_NIF_TERM enif_make_int(ErlNifEnv* /*env*/, int i) { return fake_nif::integer(i); }

ERL_NIF_TERM enif_make_long(ErlNifEnv* /*env*/, long i) { return fake_nif::integer(i); }

ERL_NIF_TERM enif_make_ulong(ErlNifEnv* /*env*/, unsigned long u) {
    fake_nif::node n = blank(kind::integer);
    n.is_unsigned = true;
    n.u = u;
    return add(n);
}

ERL_NIF_TERM enif_make_double(ErlNifEnv* /*env*/, double d) { return fake_nif::real(d); }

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

// The codec runs on a normal scheduler here, where it charges its work to the timeslice.
int enif_thread_type(void) { return ERL_NIF_THR_NORMAL_SCHEDULER; }

int enif_consume_timeslice(ErlNifEnv* /*env*/, int percent) {
    if (percent < 1 || percent > 100) fake_nif::bad("enif_consume_timeslice outside 1..100");
    return 0;
}

// ---- reading terms --------------------------------------------------------------------

ErlNifTermType enif_term_type(ErlNifEnv* /*env*/, ERL_NIF_TERM term) {
    switch (fake_nif::get(term).k) {
    case kind::atom:
        return ERL_NIF_TERM_TYPE_ATOM;
    case kind::integer:
        return ERL_NIF_TERM_TYPE_INTEGER;
    case kind::real:
        return ERL_NIF_TERM_TYPE_FLOAT;
    case kind::binary:
    case kind::bitstring:
        return ERL_NIF_TERM_TYPE_BITSTRING;
    case kind::empty_list:
    case kind::cons:
        return ERL_NIF_TERM_TYPE_LIST;
    case kind::tuple:
        return ERL_NIF_TERM_TYPE_TUPLE;
    case kind::other:
        return ERL_NIF_TERM_TYPE_PID;
    case kind::exception:
        break;
    }
    fake_nif::bad("enif_term_type of the exception value");
}

int enif_get_atom_length(ErlNifEnv* /*env*/, ERL_NIF_TERM atom, unsigned* len, ErlNifCharEncoding /*enc*/) {
    const fake_nif::node& n = fake_nif::get(atom);
    if (n.k != kind::atom) return 0;
    *len = static_cast<unsigned>(std::strlen(n.name));
    return 1;
}

// The bytes written with the terminating NUL, or 0 when the buffer is too small.
int enif_get_atom(ErlNifEnv* /*env*/, ERL_NIF_TERM atom, char* buf, unsigned len, ErlNifCharEncoding /*enc*/) {
    const fake_nif::node& n = fake_nif::get(atom);
    if (n.k != kind::atom) return 0;
    const std::size_t need = std::strlen(n.name) + 1;
    if (need > len) return 0;
    std::memcpy(buf, n.name, need);
    return static_cast<int>(need);
}

int enif_get_long(ErlNifEnv* /*env*/, ERL_NIF_TERM term, long* ip) {
    const fake_nif::node& n = fake_nif::get(term);
    if (n.k != kind::integer || n.is_big || (n.is_unsigned && n.u > INT64_MAX)) return 0;
    *ip = n.is_unsigned ? static_cast<long>(n.u) : n.i;
    return 1;
}

int enif_get_double(ErlNifEnv* /*env*/, ERL_NIF_TERM term, double* dp) {
    const fake_nif::node& n = fake_nif::get(term);
    if (n.k != kind::real) return 0;
    *dp = n.d;
    return 1;
}

int enif_get_list_cell(ErlNifEnv* /*env*/, ERL_NIF_TERM term, ERL_NIF_TERM* head, ERL_NIF_TERM* tail) {
    const fake_nif::node& n = fake_nif::get(term);
    if (n.k != kind::cons) return 0;
    *head = n.head;
    *tail = n.tail;
    return 1;
}

int enif_get_list_length(ErlNifEnv* /*env*/, ERL_NIF_TERM term, unsigned* len) {
    unsigned count = 0;
    for (;;) {
        const fake_nif::node& n = fake_nif::get(term);
        if (n.k == kind::empty_list) break;
        if (n.k != kind::cons) return 0;
        ++count;
        term = n.tail;
    }
    *len = count;
    return 1;
}

// As the runtime does it: 0 when the list is not a proper list of bytes (or len is 0), -len
// when only len - 1 bytes fit, else the bytes written with the terminating NUL.
int enif_get_string(ErlNifEnv* /*env*/, ERL_NIF_TERM list, char* buf, unsigned len,
                    ErlNifCharEncoding /*enc*/) {
    if (len < 1) return 0;
    unsigned n = 0;
    for (;;) {
        const fake_nif::node& cell = fake_nif::get(list);
        if (cell.k == kind::empty_list) break;
        if (cell.k != kind::cons) {
            buf[n] = '\0';
            return 0;
        }
        const fake_nif::node& c = fake_nif::get(cell.head);
        if (c.k != kind::integer || c.is_big || c.is_unsigned || c.i < 0 || c.i > 255) {
            buf[n] = '\0';
            return 0;
        }
        buf[n++] = static_cast<char>(c.i);
        if (n >= len) {
            buf[n - 1] = '\0';
            return -static_cast<int>(len);
        }
        list = cell.tail;
    }
    buf[n] = '\0';
    return static_cast<int>(n + 1);
}

int enif_get_tuple(ErlNifEnv* /*env*/, ERL_NIF_TERM tpl, int* arity, const ERL_NIF_TERM** array) {
    const fake_nif::node& n = fake_nif::get(tpl);
    if (n.k != kind::tuple) return 0;
    *arity = static_cast<int>(n.size);
    *array = n.size == 0 ? nullptr : &fake_nif::element_ref(n, 0);
    return 1;
}

int enif_inspect_binary(ErlNifEnv* /*env*/, ERL_NIF_TERM bin_term, ErlNifBinary* bin) {
    const fake_nif::node& n = fake_nif::get(bin_term);
    if (n.k != kind::binary) return 0;
    bin->size = n.size;
    bin->data = const_cast<unsigned char*>(n.bytes);
    return 1;
}

int enif_realloc_binary(ErlNifBinary* bin, size_t size) {
    void* p = std::realloc(bin->data, size == 0 ? 1 : size);
    if (p == nullptr) return 0;
    bin->data = static_cast<unsigned char*>(p);
    bin->size = size;
    return 1;
}

}  // extern "C"
