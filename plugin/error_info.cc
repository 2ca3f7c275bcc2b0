// The message table of the plug-in's result codes.
#include "plugin/error_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sarvo {
namespace {

struct Message {
  uint32_t code;
  const char16_t* english;
  const char16_t* chinese;
};

// Texts exactly as the product shows them.
constexpr Message kMessages[] = {
    {0xE0030000, u"Abnormal operation!", u"操作失败！"},
    {0xE0030001, u"Add partition failed!", u"添加分区失败！"},
    {0xE0030002, u"Delete partition failed!", u"删除分区失败！"},
    {0xE0030003, u"Driver not ready!", u"驱动未就绪！"},
    {0xE0030004, u"Can't find non-encrypted disk!", u"未找到非加密移动磁盘！"},
    {0xE0030005, u"Passwords do not match!", u"两次输入的密码不一致！"},
    {0xE0030006, u"Password can not be empty!", u"密码不能为空！"},
    {0xE0030007,
     u"Dismount failed!\r\n\r\nPartition is occupied, please close opened files and try again later.",
     u"卸载失败！\r\n\r\n当前分区正在使用中，请关闭相应文件后重试。"},
    {0xE0030008, u"Please enter appropriate partition size.", u"请输入合适的分区大小。"},
    {0xE0030009, u"Please select a drive letter.", u"请选择目标盘符。"},
    {0xE003000A, u"Query partition information failed!", u"查询分区信息失败！"},
    {0xE003000C, u"Initialization cryptdisk failed!", u"初始化加密盘失败！"},
    {0xE003000D, u"Device changed in operation!", u"操作过程中设备发生变化！"},
    {0xE003000E, u"Eject device failed!", u"弹出设备失败！"},
    {0xE0030015, u"Partitions are occupied, please close opened files and try again later!",
     u"需要处理的分区正被占用，请关闭相应文件后重试！"},
    {0xE0030016, u"Dose not support mobile disk lagrer than 2TB!",
     u"暂时不支持超过2TB的移动磁盘！"},
    {0xE0030017,
     u"Normal partition can only be created when there is no mounted partition in current disk!",
     u"请在卸载当前磁盘中所有已挂载分区后再创建普通分区！"},
    {0xE0030018, u"Path invalid!", u"路径无效！"},
    {0xE0030019, u"No disk found!", u"未找到有效磁盘！"},
    {0xE003001A, u"The SVF file has been mounted!", u"该SVF文件已挂载！"},
    {0xE0030100, u"Must run with administrator privileges!", u"需要以管理员权限运行！"},
    {0xE0030200, u"Can't found backup of MBR!", u"未找到MBR备份数据！"},
    {0xE0050002, u"Unsupported version!", u"不支持的版本！"},
    {0xE0050003, u"Invalid data!", u"无效信息头！"},
    {0xE0050005, u"Password error!", u"密码错误！"},
    {0xE0050006, u"A password is needed!", u"需要输入密码！"},
    {0xE0050007, u"The partition overlaps another partition of the disk!",
     u"该分区与磁盘上的其他分区重叠！"},
    {0xE0050008,
     u"The disk's header was erased, but a copy of it still records encrypted partitions! "
     u"Put it back with \"sarvoctl header-restore DISK --copy\", or convert the disk with "
     u"sarvoctl, which names them and asks.",
     u"磁盘信息头已被擦除，但其副本仍记录着加密分区！请用“sarvoctl header-restore 磁盘 --copy”"
     u"恢复它，或用 sarvoctl 转换磁盘（会列出这些分区并请求确认）。"},
    // Our own: a record's start, size or name edited outside Sarvo, and a
    // key derivation this version does not know or that is damaged.
    {0xE0050009,
     u"The partition's place, size or name in the disk header was changed outside Sarvo! "
     u"It is not mounted.",
     u"磁盘信息头中该分区的位置、大小或名称已在 Sarvo 之外被修改！分区未挂载。"},
    {0xE005000A, u"Unknown or damaged key derivation!", u"未知或已损坏的密钥派生参数！"},
    {0xE0050020, u"Unsupported file!", u"不支持的文件！"},
    // Our own: the daemon refused the connection, as this user already
    // holds as many connections to it as one user may.
    {0x800705B4,
     u"The driver did not answer in time! The operation may still finish: look at the disk "
     u"list again before trying once more.",
     u"驱动未能及时响应！该操作可能仍会完成：请先重新查看磁盘列表，再决定是否重试。"},
    {0x80070045,
     u"The driver refused the connection: this user already has too many connections to it. "
     u"Close other Sarvo windows or commands and try again!",
     u"驱动拒绝了连接：当前用户与驱动的连接过多。请关闭其他 Sarvo 窗口或命令后重试！"},
    // Our own: the daemon refused a mount or a mapping, as this user holds as
    // many volumes at once as one user may.
    {0x80070718,
     u"You already have as many volumes mounted as one user may! Unmount one of yours and "
     u"try again.",
     u"您已挂载的卷数已达单个用户的上限！请先卸载您的一个卷后重试。"},
    // Our own: several users' images are mounted under the path given, and
    // the file itself could not be opened to tell which.
    {0x800700B7,
     u"More than one mounted image goes by this path (mounted by different users)! Nothing was "
     u"unmounted: unmount it as the user who mounted it, or while its file can be opened.",
     u"有多个已挂载的映像使用此路径（由不同用户挂载）！未卸载任何映像：请以挂载它的用户身份卸载，或在其文件可打开时卸载。"},
    // A success of its own: mounted after the disk went away while the
    // partition was mounted read-write, its file system left unmounted.
    {0x00030100,
     u"The partition was not unmounted cleanly last time (the disk went away while it was "
     u"mounted)!\r\n\r\nIt is attached without its file system, so that it can be checked "
     u"first: unmount it (its file system is checked with fsck then) and mount it again to "
     u"use it.",
     u"该分区上次未被正常卸载（挂载期间磁盘被移除）！\r\n\r\n为便于先检查，该分区已挂接但未挂载其文件"
     u"系统：卸载它（卸载时会用 fsck 检查其文件系统），然后重新挂载即可使用。"},
};

std::u16string Hex(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", code);
  return std::u16string(buf, buf + std::strlen(buf));
}

}  // namespace

std::u16string GetErrorInfo(uint32_t code, bool chinese) {
  if (code == 0 || code == 0x80004004) return u"";
  for (const Message& m : kMessages) {
    if (m.code == code) return chinese ? m.chinese : m.english;
  }
  if (code >= 0xE0030F01 && code <= 0xE0030FFE) {
    return (chinese ? std::u16string(u"初始化失败，请重启计算机后重新尝试！\r\n\r\n错误码:")
                    : std::u16string(u"Initialization failed, please restart the computer and "
                                     u"try again!\r\n\r\nError code:")) +
           Hex(code);
  }
  return std::u16string(chinese ? u"操作失败！" : u"Abnormal operation!") +
         u"\r\n\r\nErrorCode:" + Hex(code);
}

bool SystemLanguageIsChinese() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && *value != '\0') return std::strncmp(value, "zh_CN", 5) == 0;
  }
  return false;
}

}  // namespace sarvo
