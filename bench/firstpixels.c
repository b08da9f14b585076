// Presses the Return that accepts a program's file dialog and times how long until the
// picture's magenta marker is on screen (or, with --file, until the PNG the program
// saves is complete), then follows the program until it idles and reports the peak
// memory of its process tree.
//
// Usage: firstpixels PID [--file PATH]     prints "<milliseconds> <peak KiB>"
// Built by bench/sidebyside.sh: gcc -O2 firstpixels.c -lX11 -lXext -lXtst
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/shm.h>
#include <time.h>

enum { ENOUGH_PIXELS = 2000, MAX_PROCESSES = 64, GIVE_UP_MS = 60000, IDLE_MS = 500 };

// Every process of the tree seen so far with its highest VmHWM, so that a helper that
// has ended still counts.
struct tree {
    int pid[MAX_PROCESSES];
    long hwm_kib[MAX_PROCESSES];
    int count;
};

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void sleep_ms(long ms)
{
    const struct timespec t = {ms / 1000, ms % 1000 * 1000000};
    nanosleep(&t, NULL);
}

static void fail(const char *why)
{
    fprintf(stderr, "firstpixels: %s\n", why);
    exit(1);
}

// The whole screen through shared memory: polling by plain XGetImage would push 5 MB
// through the socket every time and load the server that draws what is measured.
static XImage *screen_image(Display *display)
{
    static XShmSegmentInfo segment;
    Screen *screen = DefaultScreenOfDisplay(display);
    XImage *image = XShmCreateImage(display, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen), ZPixmap,
                                    NULL, &segment, WidthOfScreen(screen), HeightOfScreen(screen));
    if (!image || image->bits_per_pixel != 32 || image->red_mask != 0xff0000 || image->blue_mask != 0xff)
        fail("needs a 24-bit screen with MIT-SHM");
    segment.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * image->height, IPC_CREAT | 0600);
    segment.shmaddr = image->data = shmat(segment.shmid, NULL, 0);
    segment.readOnly = False;
    if (segment.shmid < 0 || !XShmAttach(display, &segment))
        fail("no shared memory segment");
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, NULL); // freed once both sides detach
    return image;
}

// Pixels of the marker's colour; JPEG leaves it a little off pure magenta.
static long magenta_pixels(Display *display, XImage *image)
{
    XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
    long count = 0;
    for (int y = 0; y < image->height; ++y) {
        const uint32_t *row = (const uint32_t *)(image->data + (size_t)y * image->bytes_per_line);
        for (int x = 0; x < image->width; ++x) {
            const uint32_t p = row[x];
            count += (p >> 16 & 255) > 200 && (p >> 8 & 255) < 60 && (p & 255) > 200;
        }
    }
    return count;
}

// A PNG is complete once it ends with its IEND chunk.
static int complete_png(const char *path)
{
    static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    unsigned char tail[12];
    FILE *file = fopen(path, "rb");
    if (!file)
        return 0;
    const int complete = fseek(file, -12, SEEK_END) == 0 && fread(tail, 1, 12, file) == 12 && !memcmp(tail, iend, 12);
    fclose(file);
    return complete;
}

static long vm_hwm_kib(int pid)
{
    char path[64], line[256];
    long kib = 0;
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *file = fopen(path, "r");
    while (file && fgets(line, sizeof line, file))
        if (sscanf(line, "VmHWM: %ld", &kib) == 1)
            break;
    if (file)
        fclose(file);
    return kib;
}

// User and system time of the process and of the children it has waited for.
static long cpu_ticks(int pid)
{
    char path[64], text[1024];
    long utime = 0, stime = 0, cutime = 0, cstime = 0;
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *file = fopen(path, "r");
    if (!file)
        return 0;
    const size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = 0;
    const char *after_name = strrchr(text, ')');
    if (after_name)
        sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld %ld %ld", &utime, &stime, &cutime,
               &cstime);
    return utime + stime + cutime + cstime;
}

static void remember_hwm(struct tree *tree, int pid)
{
    const long kib = vm_hwm_kib(pid);
    int i = 0;
    while (i < tree->count && tree->pid[i] != pid)
        ++i;
    if (i == MAX_PROCESSES)
        return;
    if (i == tree->count)
        tree->pid[tree->count++] = pid;
    if (kib > tree->hwm_kib[i])
        tree->hwm_kib[i] = kib;
}

// Samples the process and its descendants; returns their CPU time so far.
static long sample_tree(struct tree *tree, int pid)
{
    char path[64];
    long ticks = cpu_ticks(pid);
    remember_hwm(tree, pid);
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *tasks = opendir(path);
    for (struct dirent *task; tasks && (task = readdir(tasks));) {
        char children_path[400];
        int child;
        snprintf(children_path, sizeof children_path, "%s/%s/children", path, task->d_name);
        FILE *children = task->d_name[0] != '.' ? fopen(children_path, "r") : NULL;
        while (children && fscanf(children, "%d", &child) == 1)
            ticks += sample_tree(tree, child);
        if (children)
            fclose(children);
    }
    if (tasks)
        closedir(tasks);
    return ticks;
}

static long peak_kib(const struct tree *tree)
{
    long sum = 0;
    for (int i = 0; i < tree->count; ++i)
        sum += tree->hwm_kib[i];
    return sum;
}

static double press_return(Display *display)
{
    const KeyCode code = XKeysymToKeycode(display, XK_Return);
    const double start = now_ms();
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    return start;
}

// The program has finished once its tree has used no CPU for IDLE_MS.
static void wait_until_idle(struct tree *tree, int pid, double start)
{
    long ticks = sample_tree(tree, pid);
    double since = now_ms();
    while (now_ms() - since < IDLE_MS && now_ms() - start < GIVE_UP_MS) {
        sleep_ms(20);
        const long now_ticks = sample_tree(tree, pid);
        if (now_ticks != ticks)
            since = now_ms();
        ticks = now_ticks;
    }
}

int main(int argc, char **argv)
{
    if (argc != 2 && !(argc == 4 && !strcmp(argv[2], "--file")))
        fail("usage: firstpixels PID [--file PATH]");
    const int pid = atoi(argv[1]);
    const char *saved = argc == 4 ? argv[3] : NULL;
    Display *display = XOpenDisplay(NULL);
    if (!display)
        fail("no display");
    XImage *image = screen_image(display);
    const long before = saved ? 0 : magenta_pixels(display, image);
    if (before >= ENOUGH_PIXELS)
        fail("the marker is on screen before the Return");
    struct tree tree = {0};
    sample_tree(&tree, pid);
    // Each look at the screen costs the display server and this program a copy of it:
    // FIRSTPIXELS_POLL_MS trades that load for the reading's precision.
    const char *poll = getenv("FIRSTPIXELS_POLL_MS");
    const long pollMs = poll && atol(poll) > 0 ? atol(poll) : 2;
    const double start = press_return(display);
    double shown = -1;
    while (shown < 0 && now_ms() - start < GIVE_UP_MS) {
        sample_tree(&tree, pid);
        if (saved ? complete_png(saved) : magenta_pixels(display, image) - before >= ENOUGH_PIXELS)
            shown = now_ms() - start;
        else
            sleep_ms(pollMs);
    }
    if (shown < 0)
        fail(saved ? "the file was not saved within a minute" : "nothing shown within a minute");
    wait_until_idle(&tree, pid, start);
    printf("%.1f %ld\n", shown, peak_kib(&tree));
    return 0;
}
