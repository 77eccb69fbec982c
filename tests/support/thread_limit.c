/* Preloaded into a test's child process: pthread_create fails with EAGAIN, as on a machine out of
 * threads (PIDs), while the process has SOVRA_TEST_THREAD_LIMIT threads or more. The limit is read at
 * every call, so the child sets it once its imports have started their own threads; unset, nothing is
 * refused. Each refusal is counted in the file SOVRA_TEST_THREAD_REFUSALS names (one byte per refusal). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long thread_count(void) {
	FILE *status = fopen("/proc/self/status", "r");
	char line[256];
	long count = 0;
	if (!status) {
		return 0;
	}
	while (fgets(line, sizeof line, status)) {
		if (strncmp(line, "Threads:", 8) == 0) {
			count = atol(line + 8);
			break;
		}
	}
	fclose(status);
	return count;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
	static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) = NULL;
	const char *limit = getenv("SOVRA_TEST_THREAD_LIMIT");
	if (!real) {
		real = (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(RTLD_NEXT, "pthread_create");
	}
	if (limit && *limit && thread_count() >= atol(limit)) {
		const char *refusals = getenv("SOVRA_TEST_THREAD_REFUSALS");
		if (refusals && *refusals) {
			int fd = open(refusals, O_WRONLY | O_APPEND | O_CREAT, 0644);
			if (fd >= 0) {
				(void)!write(fd, "x", 1);
				close(fd);
			}
		}
		return EAGAIN;
	}
	return real(thread, attr, start, arg);
}
