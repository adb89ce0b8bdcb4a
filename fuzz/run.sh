#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each for a bounded time from the seed corpus in fuzz/corpus/<target>. Fails on a crash,
# a broken check or a sanitizer report; the input that did it is kept under
# _build/fuzz/artifacts/ and can be replayed with `_build/fuzz/<target> <file>`.
#
#   bash fuzz/run.sh                   each target for FUZZ_SECONDS (default 15) seconds
#   FUZZ_SECONDS=3600 bash fuzz/run.sh   a longer run
#   FUZZ_TARGETS=scan_fuzz bash fuzz/run.sh   one target
#   FUZZ_JOBS=8 ...                    parallel fuzzing processes per target (libFuzzer's fork mode)
#
# What a run finds is kept in _build/fuzz/corpus/<target> and used again by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}
jobs=${FUZZ_JOBS:-1}
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-fork="$jobs")
targets=(${FUZZ_TARGETS:-scan_fuzz feed_fuzz decode_fuzz encode_fuzz writer_fuzz})
out=_build/fuzz
mkdir -p "$out/artifacts"

# The standard, warnings and include directory are those of the library's own build
# (c_src/Makefile); debug info and the sanitizers are this build's, and it goes without
# exceptions and RTTI as the library's build does.
build_flags=$(make -s --no-print-directory -C c_src print-flags)
read -ra cxxflags <<<"$build_flags"
cxxflags+=(-g -O1 -fno-exceptions -fno-rtti
           -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
           -Ic_src)
objflags=("${cxxflags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}")
# The library's own build holds c_src to -Werror with its compiler; clang's extra warnings on
# it are shown here but do not stop the fuzzing.
# The decoder: the scan (the judge of bytes), the builder of terms and the job that runs them.
for o in scan build decoder; do
    clang++ "${objflags[@]}" -c -o "$out/$o.o" "c_src/$o.cpp"
done
clang++ "${objflags[@]}" -c -o "$out/encoder.o" c_src/encoder.cpp
clang++ "${objflags[@]}" -c -o "$out/pack_buffer.o" c_src/pack_buffer.cpp
# The unpacker's state and feed/2 (feed_fuzz), with the decodes that go on later and the
# options' native form they read; pack/2 in slices (encode_fuzz); what all of them leave for
# the call that goes on (pause.cpp).
for o in pieces decode_call options pack_job pause; do
    clang++ "${objflags[@]}" -c -o "$out/$o.o" "c_src/$o.cpp"
done
codec=("$out/scan.o" "$out/build.o" "$out/decoder.o" "$out/encoder.o" "$out/pack_buffer.o" "$out/pieces.o"
       "$out/decode_call.o" "$out/options.o" "$out/pack_job.o" "$out/pause.o")
clang++ "${objflags[@]}" -Werror -c -o "$out/fake_nif.o" fuzz/fake_nif.cpp
# The runtime functions the codec names that fake_nif.cpp does not stand in for (the old
# object-tree converter's, say) are linked to stubs that say so and abort.
comm -23 <(nm -u --format=just-symbols "${codec[@]}" | grep '^enif_' | sort -u) \
         <(nm --defined-only --format=just-symbols "$out/fake_nif.o" | grep '^enif_' | sort) |
    sed 's/.*/void &(void) { fputs("fuzz: & has no stand-in in fuzz\/fake_nif.cpp\\n", stderr); abort(); }/' |
    { printf '#include <stdio.h>\n#include <stdlib.h>\n'; cat; } >"$out/no_vm.c"
clang -c -o "$out/no_vm.o" "$out/no_vm.c"
for t in "${targets[@]}"; do
    clang++ "${cxxflags[@]}" -Werror -o "$out/$t" "fuzz/$t.cpp" "${codec[@]}" "$out/fake_nif.o" "$out/no_vm.o" \
        -lmsgpackc
done

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for t in "${targets[@]}"; do
    mkdir -p "$out/corpus/$t"
    log="$out/$t.log"
    if ! "$out/$t" "$out/corpus/$t" "fuzz/corpus/$t" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
        -rss_limit_mb=2048 "${parallel[@]}" -artifact_prefix="$out/artifacts/$t-" \
        -print_final_stats=1 >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz: $t failed; the full log is $log, the input under $out/artifacts/" >&2
        exit 1
    fi
    echo "fuzz: $t ran ${seconds}s: $(grep -o '^#[0-9][0-9]*' "$log" | tail -n 1 | tr -d '#') inputs, corpus $(ls "$out/corpus/$t" | wc -l) files"
done
