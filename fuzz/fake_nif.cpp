// The runtime's term functions that the decoder and the encoder call, made over plain arrays.
// Only what the codec needs is here; fuzz/run.sh links any other runtime function it names to
// a stub that reports it and aborts.

#include "fake_nif.hpp"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "atoms.hpp"

// The runtime's resource type, as the stand-ins keep it.
struct enif_resource_type_t {
    ErlNifResourceDtor* dtor;
};

namespace fake_nif {
namespace {

// Handles below `first_node` are the atoms and the exception, fixed for the whole run: the
// codec makes its atoms once and keeps them across calls, as the runtime allows. The first
// three atoms are nil, true and false.
constexpr ERL_NIF_TERM atom_base = 1;
constexpr std::size_t atom_cap = 128;
constexpr ERL_NIF_TERM exception_term = atom_base + atom_cap;
constexpr ERL_NIF_TERM first_node = exception_term + 1;

struct store {
    std::vector<node> nodes;
    std::vector<ERL_NIF_TERM> elements;
    std::vector<void*> owned;  // binaries' bytes
    // Resources: freed (their destructor run) at reset, as the collector would once no term
    // refers to them; a call that rescheduled itself, and what it goes on with.
    std::vector<std::pair<ErlNifResourceType*, void*>> resources;
    ErlNifResourceType types[4] = {};
    std::size_t type_count = 0;
    ERL_NIF_TERM (*scheduled)(ErlNifEnv*, int, const ERL_NIF_TERM[]) = nullptr;
    std::vector<ERL_NIF_TERM> scheduled_args;
    node fixed[first_node] = {};

    std::size_t atoms = 0;
    std::size_t iterators = 0;  // map iterators not yet destroyed
    std::uint64_t bigs = 0;     // big integers made, each its own value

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

// A map node over keys and values laid out as one array of keys, then one of values.
ERL_NIF_TERM map_of(const std::vector<ERL_NIF_TERM>& keys, const std::vector<ERL_NIF_TERM>& values) {
    store& s = the_store();
    node n = blank(kind::map);
    n.first = s.elements.size();
    n.size = keys.size();
    s.elements.insert(s.elements.end(), keys.begin(), keys.end());
    s.elements.insert(s.elements.end(), values.begin(), values.end());
    return add(n);
}

// The map's pairs, copied out: a reference into the element store does not survive a new node.
void pairs_of(const node& m, std::vector<ERL_NIF_TERM>* keys, std::vector<ERL_NIF_TERM>* values) {
    const store& s = the_store();
    keys->assign(s.elements.begin() + static_cast<std::ptrdiff_t>(m.first),
                 s.elements.begin() + static_cast<std::ptrdiff_t>(m.first + m.size));
    values->assign(s.elements.begin() + static_cast<std::ptrdiff_t>(m.first + m.size),
                   s.elements.begin() + static_cast<std::ptrdiff_t>(m.first + 2 * m.size));
}

// Puts key => value: a key already there keeps its place and takes the new value.
void put(std::vector<ERL_NIF_TERM>* keys, std::vector<ERL_NIF_TERM>* values, ERL_NIF_TERM key,
         ERL_NIF_TERM value) {
    for (std::size_t i = 0; i < keys->size(); ++i) {
        if (equal((*keys)[i], key)) {
            (*values)[i] = value;
            return;
        }
    }
    keys->push_back(key);
    values->push_back(value);
}

ERL_NIF_TERM new_atom(const char* name, bool utf8_only) {
    store& s = the_store();
    for (std::size_t a = 0; a < s.atoms; ++a) {
        if (std::strcmp(s.fixed[atom_base + a].name, name) == 0) return atom_base + a;
    }
    if (s.atoms == atom_cap) bad("more atoms than the stand-ins hold");
    node& n = s.fixed[atom_base + s.atoms];
    n.k = kind::atom;
    n.name = name;  // callers pass string literals
    n.atom = atom_name::other;
    n.utf8_only = utf8_only;
    return atom_base + s.atoms++;
}

std::uint64_t bits(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// An integer's value as a sign and a magnitude; false for a big integer.
bool value_of(const node& n, bool* negative, std::uint64_t* magnitude) {
    if (n.is_big) return false;
    *negative = !n.is_unsigned && n.i < 0;
    *magnitude = n.is_unsigned ? n.u
                 : *negative   ? 0 - static_cast<std::uint64_t>(n.i)
                               : static_cast<std::uint64_t>(n.i);
    return true;
}

}  // namespace

ERL_NIF_TERM atom(const char* name) { return new_atom(name, false); }

ERL_NIF_TERM utf8_atom(const char* name) { return new_atom(name, true); }

ERL_NIF_TERM uinteger(std::uint64_t u) {
    node n = blank(kind::integer);
    n.is_unsigned = true;
    n.u = u;
    return add(n);
}

ERL_NIF_TERM integer(std::int64_t i) {
    node n = blank(kind::integer);
    n.i = i;
    return add(n);
}

ERL_NIF_TERM big_integer() {
    node n = blank(kind::integer);
    n.is_big = true;
    n.u = the_store().bigs++;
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

ERL_NIF_TERM map(const ERL_NIF_TERM* keys, const ERL_NIF_TERM* values, std::size_t count) {
    std::vector<ERL_NIF_TERM> ks;
    std::vector<ERL_NIF_TERM> vs;
    for (std::size_t i = 0; i < count; ++i) put(&ks, &vs, keys[i], values[i]);
    return map_of(ks, vs);
}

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

ERL_NIF_TERM map_key(const node& map, std::size_t i) { return the_store().elements[map.first + i]; }

ERL_NIF_TERM map_value(const node& map, std::size_t i) {
    return the_store().elements[map.first + map.size + i];
}

bool equal(ERL_NIF_TERM a, ERL_NIF_TERM b) {
    if (a == b) return true;
    const node& x = get(a);
    const node& y = get(b);
    if (x.k != y.k) return false;
    switch (x.k) {
    case kind::integer: {
        bool xn = false;
        bool yn = false;
        std::uint64_t xm = 0;
        std::uint64_t ym = 0;
        if (!value_of(x, &xn, &xm) || !value_of(y, &yn, &ym)) return x.is_big && y.is_big && x.u == y.u;
        return xn == yn && xm == ym;
    }
    case kind::real:
        return bits(x.d) == bits(y.d);
    case kind::binary:
        return x.size == y.size && (x.size == 0 || std::memcmp(x.bytes, y.bytes, x.size) == 0);
    case kind::empty_list:
        return true;
    case kind::cons:
        return equal(x.head, y.head) && equal(x.tail, y.tail);
    case kind::tuple:
        if (x.size != y.size) return false;
        for (std::size_t i = 0; i < x.size; ++i) {
            if (!equal(element(x, i), element(y, i))) return false;
        }
        return true;
    case kind::map:
        if (x.size != y.size) return false;
        for (std::size_t i = 0; i < x.size; ++i) {
            std::size_t j = 0;
            while (j < y.size && !equal(map_key(x, i), map_key(y, j))) ++j;
            if (j == y.size || !equal(map_value(x, i), map_value(y, j))) return false;
        }
        return true;
    case kind::atom:  // one handle per atom
    case kind::exception:
    case kind::bitstring:
    case kind::other:
        break;
    }
    return false;
}

std::size_t open_iterators() { return the_store().iterators; }

ERL_NIF_TERM finish(ErlNifEnv* env, ERL_NIF_TERM answer, std::size_t* slices) {
    return finish_some(env, answer, SIZE_MAX, slices);
}

ERL_NIF_TERM finish_some(ErlNifEnv* env, ERL_NIF_TERM answer, std::size_t most, std::size_t* slices) {
    store& s = the_store();
    for (std::size_t made = 0; s.scheduled != nullptr && is_scheduled(answer); ++made) {
        if (made == most) {
            s.scheduled = nullptr;
            s.scheduled_args.clear();
            return answer;
        }
        const auto fp = s.scheduled;
        const std::vector<ERL_NIF_TERM> args = s.scheduled_args;
        s.scheduled = nullptr;
        if (slices != nullptr) ++*slices;
        answer = fp(env, static_cast<int>(args.size()), args.data());
    }
    if (is_scheduled(answer)) bad("a scheduled answer with no call scheduled");
    return answer;
}

const ERL_NIF_TERM* scheduled_args(std::size_t* count) {
    const store& s = the_store();
    *count = s.scheduled == nullptr ? 0 : s.scheduled_args.size();
    return s.scheduled_args.data();
}

bool is_scheduled(ERL_NIF_TERM t) {
    const node& n = get(t);
    return n.k == kind::other && n.i == 2;
}

void reset() {
    store& s = the_store();
    // Destructors first: a resource's may release a binary of its own.
    for (auto& r : s.resources) {
        if (r.first->dtor != nullptr) r.first->dtor(env(), r.second);
        std::free(r.second);
    }
    s.resources.clear();
    s.scheduled = nullptr;
    s.scheduled_args.clear();
    for (void* p : s.owned) std::free(p);
    s.owned.clear();
    s.nodes.clear();
    s.elements.clear();
    s.iterators = 0;
}

}  // namespace fake_nif

using fake_nif::add;
using fake_nif::blank;
using fake_nif::kind;

namespace {

// The iterator's place: 0 .. size - 1 at a pair, size past the last, before_first before the
// first. The runtime's iterator of a map of more than 32 keys (a hash map) runs in the reverse
// of maps:to_list/1's order, a flat map's in that order.
constexpr ERL_NIF_UINT before_first = ~ERL_NIF_UINT{0};

std::size_t pair_at(const ErlNifMapIterator* it) { return it->size > 32 ? it->size - 1 - it->idx : it->idx; }

// The terms of a variadic call.
std::vector<ERL_NIF_TERM> terms_of(unsigned cnt, va_list ap) {
    std::vector<ERL_NIF_TERM> items(cnt);
    for (unsigned i = 0; i < cnt; ++i) items[i] = va_arg(ap, ERL_NIF_TERM);
    return items;
}

const fake_nif::node& the_map(ERL_NIF_TERM t) {
    const fake_nif::node& n = fake_nif::get(t);
    if (n.k != kind::map) fake_nif::bad("a map function on a term that is no map");
    return n;
}

}  // namespace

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
    if (std::strcmp(name, "nan") == 0) return fake_nif::atom("nan");
    if (std::strcmp(name, "infinity") == 0) return fake_nif::atom("infinity");
    if (std::strcmp(name, "neg_infinity") == 0) return fake_nif::atom("neg_infinity");
    // Elixir's structs, the fields of a DateTime, and the unpacker's answers.
    static const char* const known_names[] = {
        "__struct__", "Elixir.DateTime", "Elixir.Calendar.ISO", "calendar", "year", "month", "day", "hour",
        "minute", "second", "microsecond", "time_zone", "zone_abbr", "utc_offset", "std_offset", "ok",
        "not_an_unpacker", "not_iodata", "enomem", "malformed", "incomplete", "unrepresentable", "too_large",
        "trailing_bytes", "complete",
        // the rest of the library's atom table (atoms.hpp)
        "too_deep", "map_pairs", "handed_over", "dialect", "raw", "current", "binaries", "auto", "str",
        "max_depth", "budget", "max_buffer", "max_elements", "atoms_as_strings", "return_maps", "tag_bin",
        "timestamps", "non_finite_atoms", "unknown", "wants", "not_a_list", "bad_option", "datetime",
        "structs_as_maps", "pack", "unpack", "unpacker", "flag", "one_of", "count", "count_or_infinity"};
    for (const char* known : known_names) {
        if (std::strcmp(name, known) == 0) return fake_nif::atom(known);
    }
    fake_nif::bad("enif_make_atom of a name the stand-ins do not know");
}

// The library's private data is its atom table, made at load; here, once for the whole run.
void* enif_priv_data(ErlNifEnv* env) {
    static quillon_atom_table* const table = quillon_atom_table_make(env);
    return table;
}

void* enif_alloc(size_t size) { return std::malloc(size); }

void enif_free(void* ptr) { std::free(ptr); }

ERL_NIF_TERM enif_make_int(ErlNifEnv* /*env*/, int i) { return fake_nif::integer(i); }

ERL_NIF_TERM enif_make_long(ErlNifEnv* /*env*/, long i) { return fake_nif::integer(i); }

ERL_NIF_TERM enif_make_ulong(ErlNifEnv* /*env*/, unsigned long u) {
    fake_nif::node n = blank(kind::integer);
    n.is_unsigned = true;
    n.u = u;
    return add(n);
}

ERL_NIF_TERM enif_make_uint(ErlNifEnv* /*env*/, unsigned u) { return fake_nif::integer(u); }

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

// A part of a binary made earlier, sharing its bytes (which the store frees with it).
ERL_NIF_TERM enif_make_sub_binary(ErlNifEnv* /*env*/, ERL_NIF_TERM bin_term, size_t pos, size_t size) {
    const fake_nif::node& whole = fake_nif::get(bin_term);
    if (whole.k != kind::binary || pos > whole.size || size > whole.size - pos) {
        fake_nif::bad("enif_make_sub_binary outside its binary");
    }
    fake_nif::node n = fake_nif::blank(kind::binary);
    n.bytes = whole.bytes + pos;
    n.size = size;
    return fake_nif::add(n);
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

// Any order that says 0 for equal terms will do: the decoder's use of it only spares work.
int enif_compare(ERL_NIF_TERM lhs, ERL_NIF_TERM rhs) {
    if (fake_nif::equal(lhs, rhs)) return 0;
    return lhs < rhs ? -1 : 1;
}

int enif_make_reverse_list(ErlNifEnv* /*env*/, ERL_NIF_TERM list_in, ERL_NIF_TERM* list_out) {
    ERL_NIF_TERM reversed = fake_nif::empty_list();
    ERL_NIF_TERM rest = list_in;
    while (fake_nif::get(rest).k == fake_nif::kind::cons) {
        const fake_nif::node& cell = fake_nif::get(rest);
        const ERL_NIF_TERM head = cell.head;
        rest = cell.tail;
        reversed = fake_nif::cons(head, reversed);
    }
    if (fake_nif::get(rest).k != fake_nif::kind::empty_list) return 0;
    *list_out = reversed;
    return 1;
}

ERL_NIF_TERM enif_make_list_from_array(ErlNifEnv* /*env*/, const ERL_NIF_TERM arr[], unsigned cnt) {
    return fake_nif::list_of(arr, cnt);
}

ERL_NIF_TERM enif_make_tuple_from_array(ErlNifEnv* /*env*/, const ERL_NIF_TERM arr[], unsigned cnt) {
    return fake_nif::tuple_of(arr, cnt);
}

ERL_NIF_TERM enif_make_list(ErlNifEnv* /*env*/, unsigned cnt, ...) {
    va_list ap;
    va_start(ap, cnt);
    const std::vector<ERL_NIF_TERM> items = terms_of(cnt, ap);
    va_end(ap);
    return fake_nif::list_of(items.data(), cnt);
}

ERL_NIF_TERM enif_make_tuple(ErlNifEnv* /*env*/, unsigned cnt, ...) {
    va_list ap;
    va_start(ap, cnt);
    const std::vector<ERL_NIF_TERM> items = terms_of(cnt, ap);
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
    case kind::map:
        return ERL_NIF_TERM_TYPE_MAP;
    case kind::other:
        return ERL_NIF_TERM_TYPE_PID;
    case kind::exception:
        break;
    }
    fake_nif::bad("enif_term_type of the exception value");
}

// An atom with characters past Latin-1 has no Latin-1 text, the only encoding this interface
// version offers.
int enif_get_atom_length(ErlNifEnv* /*env*/, ERL_NIF_TERM atom, unsigned* len, ErlNifCharEncoding /*enc*/) {
    const fake_nif::node& n = fake_nif::get(atom);
    if (n.k != kind::atom || n.utf8_only) return 0;
    *len = static_cast<unsigned>(std::strlen(n.name));
    return 1;
}

// The bytes written with the terminating NUL, or 0 when the buffer is too small.
int enif_get_atom(ErlNifEnv* /*env*/, ERL_NIF_TERM atom, char* buf, unsigned len, ErlNifCharEncoding /*enc*/) {
    const fake_nif::node& n = fake_nif::get(atom);
    if (n.k != kind::atom || n.utf8_only) return 0;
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

int enif_get_ulong(ErlNifEnv* /*env*/, ERL_NIF_TERM term, unsigned long* ip) {
    const fake_nif::node& n = fake_nif::get(term);
    if (n.k != kind::integer || n.is_big || (!n.is_unsigned && n.i < 0)) return 0;
    *ip = n.is_unsigned ? n.u : static_cast<unsigned long>(n.i);
    return 1;
}

int enif_get_int(ErlNifEnv* /*env*/, ERL_NIF_TERM term, int* ip) {
    long l = 0;
    if (!enif_get_long(nullptr, term, &l) || l < INT_MIN || l > INT_MAX) return 0;
    *ip = static_cast<int>(l);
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

int enif_is_list(ErlNifEnv* /*env*/, ERL_NIF_TERM term) {
    const kind k = fake_nif::get(term).k;
    return k == kind::empty_list || k == kind::cons ? 1 : 0;
}

int enif_is_empty_list(ErlNifEnv* /*env*/, ERL_NIF_TERM term) {
    return fake_nif::get(term).k == kind::empty_list ? 1 : 0;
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

// The external format of an atom past Latin-1, the one case the codec asks for: version 131,
// then SMALL_ATOM_UTF8_EXT (119, one length byte) or ATOM_UTF8_EXT (118, two).
int enif_term_to_binary(ErlNifEnv* /*env*/, ERL_NIF_TERM term, ErlNifBinary* bin) {
    const fake_nif::node& n = fake_nif::get(term);
    if (n.k != kind::atom || !n.utf8_only) {
        fake_nif::bad("enif_term_to_binary of a term other than a UTF-8 atom");
    }
    const std::size_t len = std::strlen(n.name);
    const std::size_t h = len <= 255 ? 3 : 4;
    if (!enif_alloc_binary(h + len, bin)) return 0;
    bin->data[0] = 131;
    if (h == 3) {
        bin->data[1] = 119;
        bin->data[2] = static_cast<unsigned char>(len);
    } else {
        bin->data[1] = 118;
        bin->data[2] = static_cast<unsigned char>(len >> 8);
        bin->data[3] = static_cast<unsigned char>(len);
    }
    std::memcpy(bin->data + h, n.name, len);
    return 1;
}

// ---- maps ---------------------------------------------------------------------------------

int enif_is_map(ErlNifEnv* /*env*/, ERL_NIF_TERM term) { return fake_nif::get(term).k == kind::map ? 1 : 0; }

int enif_get_map_size(ErlNifEnv* /*env*/, ERL_NIF_TERM term, size_t* size) {
    const fake_nif::node& n = fake_nif::get(term);
    if (n.k != kind::map) return 0;
    *size = n.size;
    return 1;
}

ERL_NIF_TERM enif_make_new_map(ErlNifEnv* /*env*/) { return fake_nif::map_of({}, {}); }

int enif_get_map_value(ErlNifEnv* /*env*/, ERL_NIF_TERM map, ERL_NIF_TERM key, ERL_NIF_TERM* value) {
    std::vector<ERL_NIF_TERM> keys;
    std::vector<ERL_NIF_TERM> values;
    fake_nif::pairs_of(the_map(map), &keys, &values);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (fake_nif::equal(keys[i], key)) {
            *value = values[i];
            return 1;
        }
    }
    return 0;
}

int enif_make_map_put(ErlNifEnv* /*env*/, ERL_NIF_TERM map_in, ERL_NIF_TERM key, ERL_NIF_TERM value,
                      ERL_NIF_TERM* map_out) {
    std::vector<ERL_NIF_TERM> keys;
    std::vector<ERL_NIF_TERM> values;
    fake_nif::pairs_of(the_map(map_in), &keys, &values);
    fake_nif::put(&keys, &values, key, value);
    *map_out = fake_nif::map_of(keys, values);
    return 1;
}

// As the runtime's: no map, and false, when a key repeats.
int enif_make_map_from_arrays(ErlNifEnv* /*env*/, ERL_NIF_TERM keys[], ERL_NIF_TERM values[], size_t cnt,
                              ERL_NIF_TERM* map_out) {
    for (size_t i = 0; i < cnt; ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (fake_nif::equal(keys[i], keys[j])) return 0;
        }
    }
    *map_out = fake_nif::map_of(std::vector<ERL_NIF_TERM>(keys, keys + cnt),
                                std::vector<ERL_NIF_TERM>(values, values + cnt));
    return 1;
}

int enif_map_iterator_create(ErlNifEnv* /*env*/, ERL_NIF_TERM map, ErlNifMapIterator* iter,
                             ErlNifMapIteratorEntry entry) {
    const fake_nif::node& n = fake_nif::get(map);
    if (n.k != kind::map) return 0;
    iter->map = map;
    iter->size = n.size;
    if (entry == ERL_NIF_MAP_ITERATOR_FIRST) {
        iter->idx = n.size == 0 ? n.size : 0;
    } else if (entry == ERL_NIF_MAP_ITERATOR_LAST) {
        iter->idx = n.size == 0 ? before_first : n.size - 1;
    } else {
        fake_nif::bad("enif_map_iterator_create with an unknown entry");
    }
    ++fake_nif::the_store().iterators;
    return 1;
}

void enif_map_iterator_destroy(ErlNifEnv* /*env*/, ErlNifMapIterator* /*iter*/) {
    if (fake_nif::the_store().iterators == 0) fake_nif::bad("a map iterator destroyed twice");
    --fake_nif::the_store().iterators;
}

int enif_map_iterator_next(ErlNifEnv* /*env*/, ErlNifMapIterator* iter) {
    if (iter->idx == before_first) {
        iter->idx = 0;
    } else if (iter->idx < iter->size) {
        ++iter->idx;
    }
    return iter->idx < iter->size ? 1 : 0;
}

int enif_map_iterator_prev(ErlNifEnv* /*env*/, ErlNifMapIterator* iter) {
    if (iter->idx == 0) {
        iter->idx = before_first;
    } else if (iter->idx != before_first) {
        --iter->idx;
    }
    return iter->idx < iter->size ? 1 : 0;
}

int enif_map_iterator_get_pair(ErlNifEnv* /*env*/, ErlNifMapIterator* iter, ERL_NIF_TERM* key,
                               ERL_NIF_TERM* value) {
    if (iter->idx >= iter->size) return 0;
    const fake_nif::node& n = the_map(iter->map);
    *key = fake_nif::map_key(n, pair_at(iter));
    *value = fake_nif::map_value(n, pair_at(iter));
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

// ---- resources and rescheduled calls ----------------------------------------------------

extern "C" {

ErlNifResourceType* enif_open_resource_type(ErlNifEnv* /*env*/, const char* /*module*/, const char* /*name*/,
                                            ErlNifResourceDtor* dtor, ErlNifResourceFlags /*flags*/,
                                            ErlNifResourceFlags* /*tried*/) {
    auto& s = fake_nif::the_store();
    for (std::size_t i = 0; i < s.type_count; ++i) {
        if (s.types[i].dtor == dtor) return &s.types[i];
    }
    if (s.type_count == sizeof s.types / sizeof s.types[0]) return nullptr;
    s.types[s.type_count].dtor = dtor;
    return &s.types[s.type_count++];
}

void* enif_alloc_resource(ErlNifResourceType* type, size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    fake_nif::the_store().resources.emplace_back(type, p);
    return p;
}

// The store frees resources at reset, whatever their count of references.
void enif_release_resource(void* /*obj*/) {}

ERL_NIF_TERM enif_make_resource(ErlNifEnv* /*env*/, void* obj) {
    for (const auto& r : fake_nif::the_store().resources) {
        if (r.second == obj) {
            fake_nif::node n = fake_nif::blank(kind::other);
            n.i = 1;
            n.bytes = static_cast<const std::uint8_t*>(obj);
            n.u = reinterpret_cast<std::uintptr_t>(r.first);
            return fake_nif::add(n);
        }
    }
    fake_nif::bad("enif_make_resource of no resource");
}

int enif_get_resource(ErlNifEnv* /*env*/, ERL_NIF_TERM term, ErlNifResourceType* type, void** objp) {
    const fake_nif::node& n = fake_nif::get(term);
    if (n.k != kind::other || n.i != 1 || n.u != reinterpret_cast<std::uintptr_t>(type)) return 0;
    *objp = const_cast<std::uint8_t*>(n.bytes);
    return 1;
}

// The call is made by fake_nif::finish, once this one has returned, as the runtime would.
ERL_NIF_TERM enif_schedule_nif(ErlNifEnv* /*env*/, const char* /*name*/, int /*flags*/,
                               ERL_NIF_TERM (*fp)(ErlNifEnv*, int, const ERL_NIF_TERM[]), int argc,
                               const ERL_NIF_TERM argv[]) {
    auto& s = fake_nif::the_store();
    if (s.scheduled != nullptr) fake_nif::bad("two calls scheduled at once");
    s.scheduled = fp;
    s.scheduled_args.assign(argv, argv + argc);
    fake_nif::node n = fake_nif::blank(kind::other);
    n.i = 2;
    return fake_nif::add(n);
}

// An env of a call's own is the one env there is: the store holds every term, so a copy is the
// term itself. With no process to send to, a decode that would hand its answer over gives it
// as its call's answer, as it does when a send fails.
ErlNifEnv* enif_alloc_env(void) { return fake_nif::env(); }

void enif_free_env(ErlNifEnv* /*env*/) {}

ERL_NIF_TERM enif_make_copy(ErlNifEnv* /*dst_env*/, ERL_NIF_TERM src_term) { return src_term; }

ErlNifPid* enif_self(ErlNifEnv* /*caller_env*/, ErlNifPid* /*pid*/) { return nullptr; }

int enif_get_uint(ErlNifEnv* /*env*/, ERL_NIF_TERM term, unsigned* ip) {
    unsigned long u = 0;
    if (!enif_get_ulong(nullptr, term, &u) || u > UINT_MAX) return 0;
    *ip = static_cast<unsigned>(u);
    return 1;
}
}
