#!/usr/bin/env bash
# The static memory of every program of the staged images, native and armhf side by side:
# text (code and read-only data), data and bss as `size` reads them from the staged files,
# in bytes. What a program maps at run time (libraries, heaps, stacks) is bench_memory's, and
# left out here; so are the shared libraries of the system. No floor: the images' own figures.
#
#   bench/image_static_memory.sh [NATIVE_BUILD [ARMHF_BUILD]]    (defaults build, build-armhf)
set -euo pipefail

native=${1:-build}/image
armhf=${2:-build-armhf}/image
arm_size=arm-linux-gnueabihf-size
command -v "$arm_size" >/dev/null || arm_size=size

# "text data bss" of one ELF file, or "- - -" when it is not there.
static_of() {
    local tool=$1 file=$2
    if [[ -f $file ]] && [[ $(head -c4 -- "$file" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]]; then
        "$tool" -B -- "$file" | awk 'NR == 2 { print $1, $2, $3 }'
    else
        echo "- - -"
    fi
}

elf_files() {
    local dir=$1 f
    [[ -d $dir ]] || return 0
    while IFS= read -r -d '' f; do
        [[ $(head -c4 -- "$f" | od -An -tx1 | tr -d ' \n') == 7f454c46 ]] && echo "${f#"$dir"}"
    done < <(find -L "$dir" -type f -print0)
}

for d in "$native" "$armhf"; do
    [[ -d $d ]] || echo "image_static_memory: $d missing: its columns show -" >&2
done

printf '%-22s %10s %8s %8s   %10s %8s %8s\n' program "x86-64 text" data bss "armhf text" data bss
nt=0 nd=0 nb=0 at=0 ad=0 ab=0
while IFS= read -r rel; do
    read -r t1 d1 b1 < <(static_of size "$native$rel")
    read -r t2 d2 b2 < <(static_of "$arm_size" "$armhf$rel")
    printf '%-22s %10s %8s %8s   %10s %8s %8s\n' "$(basename -- "$rel")" "$t1" "$d1" "$b1" "$t2" "$d2" "$b2"
    [[ $t1 == - ]] || { nt=$((nt + t1)); nd=$((nd + d1)); nb=$((nb + b1)); }
    [[ $t2 == - ]] || { at=$((at + t2)); ad=$((ad + d2)); ab=$((ab + b2)); }
done < <({ elf_files "$native"; elf_files "$armhf"; } | sort -u)
printf '%-22s %10s %8s %8s   %10s %8s %8s\n' total "$nt" "$nd" "$nb" "$at" "$ad" "$ab"
