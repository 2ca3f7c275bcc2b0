// getErrorInfo's texts in both languages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "plugin/error_info.h"

namespace sarvo {
namespace {

// Pins the message text for an error code in English and Chinese, and the locale rule that tells
// the two apart. One test runs a table of codes through GetErrorInfo in both languages; the other
// changes locale variables in its own process and asks SystemLanguageIsChinese after each change.
TEST(ErrorInfo, Table) {
  struct Case {
    // A code without a text of its own gets a generic one ending in the code as eight upper-case
    // hex digits, as 0xE0030FFF does. Zero gives an empty text, yet 0x00030100, whose top bit is
    // clear too, has a message.
    uint32_t code;
    std::u16string english, chinese;
  } cases[] = {
      {0, u"", u""},
      {0x80004004, u"", u""},
      {0xE0030007,
       u"Dismount failed!\r\n\r\nPartition is occupied, please close opened files and try again "
       u"later.",
       u"卸载失败！\r\n\r\n当前分区正在使用中，请关闭相应文件后重试。"},
      {0x80070005, u"Abnormal operation!\r\n\r\nErrorCode:0x80070005",
       u"操作失败！\r\n\r\nErrorCode:0x80070005"},
      {0xE0030F07,
       u"Initialization failed, please restart the computer and try again!\r\n\r\nError "
       u"code:0xE0030F07",
       u"初始化失败，请重启计算机后重新尝试！\r\n\r\n错误码:0xE0030F07"},
      {0xE0050005, u"Password error!", u"密码错误！"},
      {0xE0050009,
       u"The partition's place, size or name in the disk header was changed outside Sarvo! "
       u"It is not mounted.",
       u"磁盘信息头中该分区的位置、大小或名称已在 Sarvo 之外被修改！分区未挂载。"},
      {0xE005000A, u"Unknown or damaged key derivation!", u"未知或已损坏的密钥派生参数！"},
      {0x800705B4,
       u"The driver did not answer in time! The operation may still finish: look at the disk "
       u"list again before trying once more.",
       u"驱动未能及时响应！该操作可能仍会完成：请先重新查看磁盘列表，再决定是否重试。"},
      {0x80070045,
       u"The driver refused the connection: this user already has too many connections to it. "
       u"Close other Sarvo windows or commands and try again!",
       u"驱动拒绝了连接：当前用户与驱动的连接过多。请关闭其他 Sarvo 窗口或命令后重试！"},
      {0x00030100,
       u"The partition was not unmounted cleanly last time (the disk went away while it was "
       u"mounted)!\r\n\r\nIt is attached without its file system, so that it can be checked "
       u"first: unmount it (its file system is checked with fsck then) and mount it again to "
       u"use it.",
       u"该分区上次未被正常卸载（挂载期间磁盘被移除）！\r\n\r\n为便于先检查，该分区已挂接但未挂载其文件"
       u"系统：卸载它（卸载时会用 fsck 检查其文件系统），然后重新挂载即可使用。"},
      {0xE0050001, u"Abnormal operation!\r\n\r\nErrorCode:0xE0050001",
       u"操作失败！\r\n\r\nErrorCode:0xE0050001"},
      {0xE0030FFF, u"Abnormal operation!\r\n\r\nErrorCode:0xE0030FFF",
       u"操作失败！\r\n\r\nErrorCode:0xE0030FFF"},
      {0xE0030016, u"Dose not support mobile disk lagrer than 2TB!", u"暂时不支持超过2TB的移动磁盘！"},
  };
  for (const Case& c : cases) {
    // The match is exact, line breaks and punctuation included; a failure names the code in hex,
    // such as e0050005.
    EXPECT_TRUE(GetErrorInfo(c.code, false) == c.english) << std::hex << c.code;
    EXPECT_TRUE(GetErrorInfo(c.code, true) == c.chinese) << std::hex << c.code;
  }
}

TEST(ErrorInfo, LanguageFromLocale) {
  setenv("LC_ALL", "zh_CN.UTF-8", 1);
  EXPECT_TRUE(SystemLanguageIsChinese());
  setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_FALSE(SystemLanguageIsChinese());
  // The language part alone does not decide: zh with region TW must answer false.
  setenv("LC_ALL", "zh_TW.UTF-8", 1);
  EXPECT_FALSE(SystemLanguageIsChinese());
  // LC_ALL and LC_MESSAGES outrank LANG in POSIX, so both must go before LANG can decide; with
  // LC_ALL left, zh_TW would still count.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  // The codeset after the dot must not matter: GB18030 answers as UTF-8 did.
  setenv("LANG", "zh_CN.GB18030", 1);
  EXPECT_TRUE(SystemLanguageIsChinese());
}

}  // namespace
}  // namespace sarvo
