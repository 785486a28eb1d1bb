/* SPDX-License-Identifier: MIT */
/* The median of a few block timings, for the benchmarks in C. */
#ifndef TAVCI_BENCH_MEDIAN_H
#define TAVCI_BENCH_MEDIAN_H

#include <stdlib.h>

static int bench_compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Sorts v. */
static double median(double *v, int n) {
    qsort(v, (size_t)n, sizeof *v, bench_compare);
    return v[n / 2];
}

/* count, or smoke under bench/run --smoke (TAVCI_BENCH_SMOKE set), which runs
 * each benchmark once, briefly, only to see that it still works. */
static inline int bench_count(int count, int smoke) {
    return getenv("TAVCI_BENCH_SMOKE") != NULL ? smoke : count;
}

#endif
