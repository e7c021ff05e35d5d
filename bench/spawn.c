/*
 * Times whole processes that start, do a little and end, as the small-input
 * part of bench/run needs them: the commands take turns, one run each per
 * round, started with posix_spawn with standard input from a file and
 * standard output to /dev/null. Built static, so that the timer itself adds
 * next to nothing to what it measures.
 *
 *   spawn ROUNDS INPUT COMMAND [ARGS] [-- COMMAND [ARGS]] ...
 *
 * Prints a line per command: the median microseconds of a run, the median
 * over rounds of its time over the first command's in the same round, and
 * its largest peak resident set in KiB:
 *   us=T ratio=R peak=K
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { kMaxCommands = 16 };

static int by_value(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *values, int count) {
  qsort(values, (size_t)count, sizeof *values, by_value);
  return values[count / 2];
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: spawn ROUNDS INPUT COMMAND [-- COMMAND] ...\n");
    return 2;
  }
  const int rounds = atoi(argv[1]);
  const char *input = argv[2];
  char **commands[kMaxCommands];
  int count = 0;
  for (int i = 3; i < argc && count < kMaxCommands;) {
    commands[count++] = &argv[i];
    while (i < argc && strcmp(argv[i], "--") != 0) ++i;
    if (i < argc) argv[i++] = NULL;
  }
  double *micros = calloc((size_t)(rounds * count), sizeof *micros);
  double *values = calloc((size_t)rounds, sizeof *values);
  long peak[kMaxCommands] = {0};
  if (rounds < 1 || micros == NULL || values == NULL) return 2;
  for (int round = 0; round < rounds; ++round) {
    for (int c = 0; c < count; ++c) {
      posix_spawn_file_actions_t files;
      posix_spawn_file_actions_init(&files);
      posix_spawn_file_actions_addopen(&files, 0, input, O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
      struct timespec start, end;
      clock_gettime(CLOCK_MONOTONIC, &start);
      pid_t pid;
      if (posix_spawnp(&pid, commands[c][0], &files, NULL, commands[c],
                       environ) != 0) {
        fprintf(stderr, "spawn: can't start %s\n", commands[c][0]);
        return 1;
      }
      int status;
      struct rusage usage;
      wait4(pid, &status, 0, &usage);
      clock_gettime(CLOCK_MONOTONIC, &end);
      posix_spawn_file_actions_destroy(&files);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "spawn: %s failed\n", commands[c][0]);
        return 1;
      }
      micros[round * count + c] = (double)(end.tv_sec - start.tv_sec) * 1e6 +
                                  (double)(end.tv_nsec - start.tv_nsec) / 1e3;
      if (usage.ru_maxrss > peak[c]) peak[c] = usage.ru_maxrss;
    }
  }
  for (int c = 0; c < count; ++c) {
    for (int round = 0; round < rounds; ++round) {
      values[round] = micros[round * count + c];
    }
    const double us = median(values, rounds);
    for (int round = 0; round < rounds; ++round) {
      values[round] = micros[round * count + c] / micros[round * count];
    }
    printf("us=%.1f ratio=%.4f peak=%ld\n", us, median(values, rounds),
           peak[c]);
  }
  return 0;
}
