// The system file writer never hangs or kills its host: a FIFO, with or without a reader, and a socket are
// refused before anything is written; regular files and character devices are written as before. Each case
// runs in a child process with an alarm, so that a writer that blocks or raises SIGPIPE ends the child, not
// the test.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data/file_writer.h"

namespace {

namespace fs = std::filesystem;

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("quorvin-file-writer-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::string Path(const char* name) const { return (folder / name).string(); }

  fs::path folder;
};

// How the child ended: its exit code, or 128 + the signal that ended it.
int InChild(bool (*body)(const std::string&), const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);  // a writer that blocks is ended here
    _exit(body(path) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The library's whole sequence: create, one write of the image, close. True when the writer refused.
bool Refused(const std::string& path) {
  const quorvin::FileWriter writer = quorvin::SystemFileWriter();
  const quorvin::FileHandle file = writer.create(writer.context, path.c_str());
  if (file == quorvin::kNoFile) return true;
  const std::vector<uint8_t> image(230454, 0x42);
  writer.write(writer.context, file, image.data(), static_cast<uint32_t>(image.size()));
  writer.close(writer.context, file);
  return false;
}

TEST_F(FileWriterTest, FifosAndSocketsAreRefusedWithoutHangingOrSigpipe) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(InChild(&Refused, Path("fifo")), 0) << "a FIFO without a reader";

  // A reader that is there when the file is opened and then goes away.
  EXPECT_EQ(InChild(
                [](const std::string& path) {
                  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                  const quorvin::FileWriter writer = quorvin::SystemFileWriter();
                  const quorvin::FileHandle file = writer.create(writer.context, path.c_str());
                  close(reader);
                  if (file == quorvin::kNoFile) return true;
                  const std::vector<uint8_t> image(230454, 0x42);
                  writer.write(writer.context, file, image.data(), static_cast<uint32_t>(image.size()));
                  writer.close(writer.context, file);
                  return false;
                },
                Path("fifo")),
            0)
      << "a FIFO whose reader goes away";

  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Path("socket").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  EXPECT_EQ(InChild(&Refused, Path("socket")), 0) << "a socket";
  close(listener);
  EXPECT_TRUE(fs::is_fifo(Path("fifo")));
}

// What stays as it was: a regular file is created or cut to the image, a character device is written.
TEST_F(FileWriterTest, FilesAndDevicesAreWrittenAsBefore) {
  const quorvin::FileWriter writer = quorvin::SystemFileWriter();
  const std::vector<uint8_t> image(230454, 0x42);
  auto write_whole = [&](const std::string& path) {
    const quorvin::FileHandle file = writer.create(writer.context, path.c_str());
    if (file == quorvin::kNoFile) return false;
    const bool written =
        writer.write(writer.context, file, image.data(), static_cast<uint32_t>(image.size()));
    return writer.close(writer.context, file) && written;
  };
  {
    const int longer = open(Path("longer").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(longer, 300000), 0);
    close(longer);
  }
  EXPECT_TRUE(write_whole(Path("new")));
  EXPECT_EQ(fs::file_size(Path("new")), 230454u);
  EXPECT_TRUE(write_whole(Path("longer")));
  EXPECT_EQ(fs::file_size(Path("longer")), 230454u);
  EXPECT_FALSE(write_whole(Path("no-such-folder/file")));
  if (mknod(Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    EXPECT_TRUE(write_whole(Path("null")));
    struct stat status {};
    ASSERT_EQ(stat(Path("null").c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
  }
}

}  // namespace

#endif
