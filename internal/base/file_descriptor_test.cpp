/*
 * Tests retried system calls, whole writes and descriptor ownership against real pipes and files.
 * The retry logic is first driven by a scripted list of errno values, then by real signals sent to
 * a thread blocked in read or write. Those signal tests share gHandled and a process-wide SIGUSR1
 * handler, so the InterruptingSignal object has to outlive the thread that is signalled. The
 * ownership tests keep the raw descriptor number and ask the kernel whether it is still open.
 */
#include "base/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace murmel {
namespace {

// F_GETFD changes nothing and fails on a number that is not open. The answer is about the number,
// so it holds only until something else opens a file and gets the same one.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(RetryOnInterruptTest, OnlyAnInterruptedCallIsMadeAgain) {
  const struct {
    const char* name;
    std::vector<int> errnos;  // of the failures before the call's last result
    int lastErrno;            // 0: the last attempt succeeds
    int wantCalls;
    int wantResult;
  } cases[] = {
      {"succeeds at once", {}, 0, 1, 7},
      {"interrupted twice, then succeeds", {EINTR, EINTR}, 0, 3, 7},
      {"another failure is the answer", {}, EIO, 1, -1},
      {"interrupted, then another failure", {EINTR}, EAGAIN, 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const int result = RetryOnInterrupt([&] {
      // The attempt's index picks its outcome: with {EINTR, EINTR} attempts 0 and 1 fail, attempt
      // 2 returns 7, and calls ends at 3.
      const size_t i = static_cast<size_t>(calls++);
      if (i < c.errnos.size()) {
        errno = c.errnos[i];
        return -1;
      }
      if (c.lastErrno != 0) {
        errno = c.lastErrno;
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(result, c.wantResult);
    // errno is compared only after a failure; a successful call leaves no meaning in it.
    if (c.lastErrno != 0) {
      EXPECT_EQ(errno, c.lastErrno);
    }
  }
}

// Counted on the signalled thread and read on the test's thread, hence atomic.
std::atomic<int> gHandled{0};
void countSignal(int) { gHandled.fetch_add(1); }

// A handler installed without SA_RESTART, so that a blocking call it
// interrupts fails with EINTR; the old one is put back afterwards.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &old_);
  }
  // Must run after the signalled thread is joined: SIGUSR1's default action ends the process.
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction old_ {};
};

TEST(RetryOnInterruptTest, AReadThatSignalsInterruptGetsItsData) {
  const InterruptingSignal signal;
  gHandled = 0;
  std::expected<Pipe, std::error_code> pipe = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error().message();
  std::atomic<bool> reading{false};
  std::atomic<bool> returned{false};
  ssize_t got = 0;
  char byte = 0;
  std::thread reader([&] {
    reading = true;
    got = RetryOnInterrupt([&] { return ::read(pipe->read.Get(), &byte, 1); });
    returned = true;
  });
  // The flag is set just before read, so the reader may not be blocked yet when this loop ends;
  // the repeated signals below cover that gap.
  while (!reading) {
    std::this_thread::yield();
  }
  // Signals while the reader waits for a byte that is not there yet.
  while (gHandled < 5 && !returned) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    // Gives the reader time to enter read again; a signal sent while one is still pending would
    // merge with it and not be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(pipe->write.Write("x"));
  // got and byte are plain variables, to be read only once the thread has ended.
  reader.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'x');
}

TEST(WriteAllTest, WritesEverythingThroughShortAndInterruptedWrites) {
  const InterruptingSignal signal;
  std::expected<Pipe, std::error_code> pipe = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error().message();
  // Far more than a pipe holds, so the writes are cut short and block.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The period of 26 does not divide 4096 (remainder 14), so neighbouring 4096-byte blocks
    // differ and a swapped or repeated one is noticed.
    data[i] = static_cast<char>('a' + i % 26);
  }
  std::error_code written;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    written = WriteAll(pipe->write.Get(), data);
    done = true;
    pipe->write.Close();  // the reader sees the end, however far the writer got
  });
  // Nothing is read yet: the pipe fills and the writer waits, first part-way
  // into a write, then at the start of the next one, where a signal makes
  // the write fail with EINTR.
  gHandled = 0;
  // done ends the loop if the writer gives up early, when five signals might never be counted.
  while (gHandled < 5 && !done) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string read;
  char buf[4096];
  while (true) {
    const ssize_t n = RetryOnInterrupt([&] { return ::read(pipe->read.Get(), buf, sizeof buf); });
    EXPECT_GE(n, 0) << std::error_code(errno, std::generic_category()).message();
    if (n <= 0) {
      break;
    }
    read.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_FALSE(written) << written.message();
  EXPECT_EQ(read.size(), data.size());
  // Compared as a bool so that a mismatch does not print two megabyte-long strings.
  EXPECT_TRUE(read == data);
}

TEST(WriteAllTest, AFailedWriteGivesItsError) {
  std::expected<Pipe, std::error_code> pipe = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error().message();
  // A pipe's read end is not open for writing, so write gives EBADF.
  EXPECT_EQ(WriteAll(pipe->read.Get(), "x"), std::errc::bad_file_descriptor);
  EXPECT_FALSE(WriteAll(pipe->read.Get(), "")) << "nothing to write, nothing written";
}

TEST(FileDescriptorTest, OpenCreatesWithTheModeAndReportsTheCause) {
  char dir[] = "/tmp/murmel-fd-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log.txt";
  // A known mask makes the mode check exact: 0640 & ~022 is still 0640, while an inherited 077
  // would give 0600.
  const mode_t mask = ::umask(022);
  std::expected<FileDescriptor, std::error_code> file =
      FileDescriptor::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ::umask(mask);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_FALSE(file->Write("line\n"));
  ASSERT_FALSE(file->Close());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 5);

  EXPECT_EQ(FileDescriptor::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600).error(), std::errc::file_exists);
  EXPECT_EQ(FileDescriptor::Open(std::string(dir) + "/missing/x", O_RDONLY).error(),
            std::errc::no_such_file_or_directory);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(FileDescriptorTest, ClosedOnceWhoeverOwnsItLast) {
  std::expected<Pipe, std::error_code> pipe = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error().message();
  // Noted before the move, after which the old owner answers -1.
  const int readEnd = pipe->read.Get();
  const int writeEnd = pipe->write.Get();
  {
    FileDescriptor moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read);
    EXPECT_EQ(pipe->read.Get(), -1);
    EXPECT_EQ(moved.Get(), readEnd);
    EXPECT_TRUE(isOpen(readEnd));
  }
  EXPECT_FALSE(isOpen(readEnd)) << "the destructor closes";

  EXPECT_FALSE(pipe->write.Close());
  EXPECT_FALSE(isOpen(writeEnd));
  EXPECT_FALSE(pipe->write.Close()) << "a second close does nothing";
  EXPECT_FALSE(pipe->read.Close()) << "nothing owned, nothing closed";
}

TEST(FileDescriptorTest, AFailedCloseIsReportedAndTheDescriptorIsGone) {
  std::expected<Pipe, std::error_code> pipe = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error().message();
  ASSERT_EQ(::close(pipe->write.Get()), 0);  // closed behind the owner's back
  // The owner lets go even though close failed: a second attempt on the same number could hit a
  // file opened since.
  EXPECT_EQ(pipe->write.Close(), std::errc::bad_file_descriptor);
  EXPECT_FALSE(pipe->write);
  EXPECT_FALSE(pipe->write.Close());
}

TEST(FileDescriptorTest, ReleaseHandsTheDescriptorOn) {
  std::expected<Pipe, std::error_code> pipe = OpenPipe(O_CLOEXEC);
  ASSERT_TRUE(pipe) << pipe.error().message();
  const int fd = pipe->read.Release();
  EXPECT_FALSE(pipe->read);
  // Assigning over an owner drops what it held; after Release that is nothing, so fd must survive.
  pipe->read = FileDescriptor();
  EXPECT_TRUE(isOpen(fd)) << "released, so not closed";
  FileDescriptor again(fd);
  EXPECT_FALSE(again.Close());
  EXPECT_FALSE(isOpen(fd));
}

}  // namespace
}  // namespace murmel
