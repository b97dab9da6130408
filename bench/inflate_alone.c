/* The loopback benchmark's floor for one large file: inflates one zlib
 * transfer file (the bytes the web server sends) to an output file, in 1 MiB
 * blocks, and fsyncs the output before it ends, since the updater makes
 * every installed file durable too. Nothing is fetched; what is left is the
 * unpacking and the writing the updater cannot avoid.
 *
 *   inflate_alone SOURCE TARGET
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#define BLOCK (1 << 20)

static unsigned char in[BLOCK];
static unsigned char out[BLOCK];

static int fail(const char* what, const char* why) {
  fprintf(stderr, "inflate_alone: %s: %s\n", what, why);
  return 1;
}

static int write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: inflate_alone SOURCE TARGET\n");
    return 2;
  }
  int source = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (source < 0) return fail(argv[1], strerror(errno));
  int target = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (target < 0) return fail(argv[2], strerror(errno));

  z_stream stream;
  memset(&stream, 0, sizeof stream);
  if (inflateInit2(&stream, 15) != Z_OK) return fail("inflateInit2", stream.msg ? stream.msg : "failed");
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    ssize_t got = read(source, in, sizeof in);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(argv[1], strerror(errno));
    }
    if (got == 0) return fail(argv[1], "truncated zlib stream");
    stream.next_in = in;
    stream.avail_in = (uInt)got;
    do {
      stream.next_out = out;
      stream.avail_out = sizeof out;
      status = inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        return fail(argv[1], stream.msg ? stream.msg : zError(status));
      if (write_all(target, out, sizeof out - stream.avail_out) != 0) return fail(argv[2], strerror(errno));
    } while (stream.avail_out == 0 && status != Z_STREAM_END);
  }
  inflateEnd(&stream);
  if (fsync(target) != 0) return fail(argv[2], strerror(errno));
  if (close(target) != 0) return fail(argv[2], strerror(errno));
  close(source);
  return 0;
}
