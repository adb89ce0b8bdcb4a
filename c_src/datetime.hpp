// Elixir structs as the encoder meets them, and Elixir's DateTime as a MessagePack timestamp
// and back. The calendar's arithmetic is here once, for both directions: days from a civil
// date and a civil date from days, over the whole signed 64-bit range of a timestamp's seconds.
// Elixir need not be there: its structs are plain maps, named by atoms made here.
#pragma once

#include <cstddef>
#include <cstdint>

#include <erl_nif.h>

#include "terms.hpp"

namespace civil {

constexpr std::int64_t seconds_per_day = 86400;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

constexpr bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// The years days_from_civil takes: far more than any timestamp's seconds reach (about
// 2.9e11 years either side of 1970), and few enough that its products stay in 64 bits.
constexpr std::int64_t max_year = std::int64_t{1} << 40;

// Days since 1970-01-01 of the proleptic Gregorian date y-m-d (|y| at most max_year, m 1..12,
// d 1..31): the year is counted from March, so that a leap day ends it, in eras of 400 years.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);                 // 0..399
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0..365
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // 0..146096
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct date {
    std::int64_t year;
    unsigned month, day;
};

// The inverse, for any day a timestamp's seconds reach.
constexpr date civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);                    // 0..146096
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
    const unsigned mp = (5 * doy + 2) / 153;                                     // 0..11, from March
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0, "the epoch");
static_assert(days_from_civil(2000, 3, 1) == 11017, "a leap century");
static_assert(civil_from_days(-719162).year == 1 && civil_from_days(-719162).day == 1, "year 1");

}  // namespace civil

// The atoms of Elixir's structs and of a DateTime's fields, from the library's table.
inline const quillon_elixir_atoms& quillon_elixir(ErlNifEnv* env) { return quillon_atom_table_of(env).elixir; }

// The instant of a DateTime whose pairs are kv[0..2n) (key, value, ...): false unless its
// calendar is Calendar.ISO and its fields make a valid date and time whose instant, moved to UTC
// by utc_offset + std_offset, has its seconds in the signed 64-bit range. The zone's names are
// not read: the offsets say all there is of the instant.
[[nodiscard]] inline bool quillon_read_datetime(ErlNifEnv* env, const ERL_NIF_TERM* kv, std::size_t n,
                                                std::int64_t* seconds, std::uint32_t* nanoseconds) {
    const quillon_elixir_atoms& a = quillon_elixir(env);
    enum field { year, month, day, hour, minute, second, utc_offset, std_offset, fields };
    const ERL_NIF_TERM names[fields] = {a.year,   a.month,  a.day,        a.hour,
                                        a.minute, a.second, a.utc_offset, a.std_offset};
    ErlNifSInt64 v[fields] = {};
    unsigned found = 0;
    bool iso = false;
    ERL_NIF_TERM micro = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const ERL_NIF_TERM key = kv[2 * i];
        const ERL_NIF_TERM value = kv[2 * i + 1];
        if (key == a.calendar) iso = value == a.calendar_iso;
        if (key == a.microsecond) micro = value;
        for (unsigned f = 0; f < fields; ++f) {
            if (key != names[f]) continue;
            if (!enif_get_int64(env, value, &v[f])) return false;
            found |= 1u << f;
        }
    }
    int arity = 0;
    const ERL_NIF_TERM* us_precision = nullptr;
    ErlNifSInt64 us = 0;
    ErlNifSInt64 precision = 0;
    if (!iso || found != (1u << fields) - 1 || micro == 0 ||
        !enif_get_tuple(env, micro, &arity, &us_precision) || arity != 2 ||
        !enif_get_int64(env, us_precision[0], &us) || !enif_get_int64(env, us_precision[1], &precision) ||
        us < 0 || us > 999999 || precision < 0 || precision > 6) {
        return false;
    }
    if (v[year] < -civil::max_year || v[year] > civil::max_year || v[month] < 1 || v[month] > 12 ||
        v[day] < 1 || v[day] > civil::days_in_month(v[year], static_cast<unsigned>(v[month])) || v[hour] < 0 ||
        v[hour] > 23 || v[minute] < 0 || v[minute] > 59 || v[second] < 0 || v[second] > 59) {
        return false;
    }
    const std::int64_t days =
        civil::days_from_civil(v[year], static_cast<unsigned>(v[month]), static_cast<unsigned>(v[day]));
    // days * 86400 + rest, with 0 <= rest < 86400, in an order that overflows only when the sum
    // does: the day before 1970's nearest is counted whole, the rest of it taken off after.
    std::int64_t offset = 0;
    std::int64_t rest = 0;
    if (__builtin_add_overflow(v[utc_offset], v[std_offset], &offset) ||
        __builtin_sub_overflow(v[hour] * 3600 + v[minute] * 60 + v[second], offset, &rest)) {
        return false;
    }
    std::int64_t whole = 0;
    if (__builtin_add_overflow(days, civil::floor_div(rest, civil::seconds_per_day), &whole)) return false;
    rest -= civil::floor_div(rest, civil::seconds_per_day) * civil::seconds_per_day;
    if (whole < 0) {
        ++whole;
        rest -= civil::seconds_per_day;
    }
    std::int64_t s = 0;
    if (__builtin_mul_overflow(whole, civil::seconds_per_day, &s) || __builtin_add_overflow(s, rest, &s)) {
        return false;
    }
    *seconds = s;
    *nanoseconds = static_cast<std::uint32_t>(us) * 1000;
    return true;
}

// The UTC DateTime of a timestamp, to the microsecond (the nanoseconds below it dropped, as
// Python's to_datetime drops them), the seconds floored so that an instant before 1970 has the
// date and time of day it falls in. False, with nothing made, when memory for it runs out.
[[nodiscard]] inline bool quillon_make_datetime(ErlNifEnv* env, const quillon_elixir_atoms& a,
                                                std::int64_t seconds, std::uint32_t nanoseconds,
                                                ERL_NIF_TERM* out) {
    const std::int64_t days = civil::floor_div(seconds, civil::seconds_per_day);
    // The remainder rather than seconds - days * 86400, whose product passes the 64 bits for the
    // first day of the range.
    const std::int64_t rest = seconds % civil::seconds_per_day;
    const auto of_day = static_cast<unsigned>(rest < 0 ? rest + civil::seconds_per_day : rest);
    const civil::date d = civil::civil_from_days(days);
    ERL_NIF_TERM utc;
    ERL_NIF_TERM abbr;
    if (!quillon_binary(env, 7, "Etc/UTC", &utc) || !quillon_binary(env, 3, "UTC", &abbr)) return false;
    const ERL_NIF_TERM zero = enif_make_int(env, 0);
    ERL_NIF_TERM keys[] = {a.struct_,   a.calendar,   a.year,      a.month,       a.day,
                           a.hour,      a.minute,     a.second,    a.microsecond, a.time_zone,
                           a.zone_abbr, a.utc_offset, a.std_offset};
    ERL_NIF_TERM values[] = {
        a.datetime,
        a.calendar_iso,
        enif_make_int64(env, d.year),
        enif_make_uint(env, d.month),
        enif_make_uint(env, d.day),
        enif_make_uint(env, of_day / 3600),
        enif_make_uint(env, of_day / 60 % 60),
        enif_make_uint(env, of_day % 60),
        enif_make_tuple2(env, enif_make_uint(env, nanoseconds / 1000), enif_make_int(env, 6)),
        utc,
        abbr,
        zero,
        zero,
    };
    return enif_make_map_from_arrays(env, keys, values, sizeof keys / sizeof keys[0], out);  // keys distinct
}
