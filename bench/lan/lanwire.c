// lanwire TAP_A TAP_B DELAY_MS [JITTER_MS]: the wire of the emulated LAN. Every frame read
// from one tap is written to the other DELAY_MS milliseconds later (fractions kept to the
// microsecond), give or take up to JITTER_MS (uniform), in both directions and never out
// of order. wirefilter counts its delay in whole milliseconds, too coarse for an office
// LAN's fraction of one.
//
// Both taps must exist (ip tuntap add NAME mode tap) in the namespace it runs in. Runs
// until SIGTERM; prints the frames carried each way then.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

enum { kFrame = 65536, kQueue = 4096 };

struct Held {
    int64_t due; // ns, CLOCK_MONOTONIC
    int len;
    unsigned char data[1518 + 64];
};

// Frames held on their way from one tap to the other, oldest first.
struct Direction {
    int from, to;
    struct Held* ring;
    int head, count;
    int64_t lastDue;
    long carried, dropped;
};

static volatile sig_atomic_t stopping = 0;
static void onTerm(int sig)
{
    (void)sig;
    stopping = 1;
}

static int64_t now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int openTap(const char* name)
{
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void receive(struct Direction* d, int64_t delay, int64_t jitter)
{
    static unsigned char buf[kFrame];
    for (;;) {
        const ssize_t n = read(d->from, buf, sizeof buf);
        if (n <= 0)
            return;
        if (d->count == kQueue || n > (ssize_t)sizeof d->ring[0].data) {
            ++d->dropped;
            continue;
        }
        int64_t due = now() + delay;
        if (jitter > 0)
            due += (int64_t)(((double)random() / RAND_MAX * 2.0 - 1.0) * (double)jitter);
        if (due < d->lastDue)
            due = d->lastDue; // a wire does not reorder
        d->lastDue = due;
        struct Held* h = &d->ring[(d->head + d->count) % kQueue];
        h->due = due;
        h->len = (int)n;
        memcpy(h->data, buf, (size_t)n);
        ++d->count;
    }
}

static void deliver(struct Direction* d, int64_t t)
{
    while (d->count > 0 && d->ring[d->head].due <= t) {
        const struct Held* h = &d->ring[d->head];
        if (write(d->to, h->data, (size_t)h->len) == h->len)
            ++d->carried;
        else
            ++d->dropped;
        d->head = (d->head + 1) % kQueue;
        --d->count;
    }
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: lanwire TAP_A TAP_B DELAY_MS [JITTER_MS]\n");
        return 2;
    }
    // In nanoseconds, as the clock.
    const int64_t delay = (int64_t)(atof(argv[3]) * 1e6);
    const int64_t jitter = argc > 4 ? (int64_t)(atof(argv[4]) * 1e6) : 0;
    const int a = openTap(argv[1]);
    const int b = openTap(argv[2]);
    if (a < 0 || b < 0) {
        fprintf(stderr, "lanwire: cannot open the taps %s, %s: %s\n", argv[1], argv[2],
                strerror(errno));
        return 1;
    }
    // Wake-ups to the microsecond: the default slack (50 us) would be most of the delay.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    srandom((unsigned)now());
    struct Direction dirs[2] = {{a, b, calloc(kQueue, sizeof(struct Held)), 0, 0, 0, 0, 0},
                                {b, a, calloc(kQueue, sizeof(struct Held)), 0, 0, 0, 0, 0}};
    if (!dirs[0].ring || !dirs[1].ring)
        return 1;
    struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopping) {
        int64_t next = -1;
        for (int i = 0; i < 2; ++i)
            if (dirs[i].count > 0 && (next < 0 || dirs[i].ring[dirs[i].head].due < next))
                next = dirs[i].ring[dirs[i].head].due;
        struct timespec wait;
        struct timespec* timeout = NULL;
        if (next >= 0) {
            int64_t left = next - now();
            if (left < 0)
                left = 0;
            wait.tv_sec = left / 1000000000;
            wait.tv_nsec = left % 1000000000;
            timeout = &wait;
        }
        if (ppoll(fds, 2, timeout, NULL) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents & POLLIN)
                receive(&dirs[i], delay, jitter);
        const int64_t t = now();
        deliver(&dirs[0], t);
        deliver(&dirs[1], t);
    }
    fprintf(stderr, "lanwire: carried %ld / %ld frames, dropped %ld / %ld\n", dirs[0].carried,
            dirs[1].carried, dirs[0].dropped, dirs[1].dropped);
    return 0;
}
