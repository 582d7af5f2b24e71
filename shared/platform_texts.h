// The user-facing texts and report fields that differ on this Linux build
// because they name the operating system or one of its facilities. Kept in
// one place so that every such text can be found and reviewed together;
// platform_keyring.cpp, the router's capability report and the diagnostics report use them.
#pragma once

namespace tovi {

// The `platform` and `arch` fields of capabilities and reports.
inline constexpr const char* kPlatformName = "linux";
inline constexpr const char* kArchName = "x86_64";

// Credentials live in the desktop keyring (Secret Service, through libsecret).
inline constexpr const char* kCredentialReadFailed = "系统密钥环凭据读取失败";
inline constexpr const char* kCredentialFormatInvalid = "系统密钥环凭据格式无效";
inline constexpr const char* kCredentialSaveFailed = "系统密钥环凭据保存失败";
inline constexpr const char* kCredentialDeleteFailed = "系统密钥环凭据清理失败";
// Cause added when no keyring service answers on the session bus: there is
// deliberately no fallback store, so the user must learn what is missing.
inline constexpr const char* kSecretServiceUnavailable =
    "没有可用的系统密钥环服务（Secret Service），请登录桌面会话或启动 gnome-keyring";

}  // namespace tovi

// The desktop program hands over its own crash receipts (and, where present,
// systemd-coredump records) instead of system event-log records.
namespace tovi {
inline constexpr const char* kCrashRecordIdInvalid = "无效崩溃记录编号";
inline constexpr const char* kCrashRecordTimeInvalid = "无效崩溃记录时间";
}  // namespace tovi

// The recycle helper hands files to the freedesktop trash (GIO), not to the
// Windows recycle bin.
namespace tovi {
inline constexpr const char* kRecycleNotCompleted = "系统回收站未完成回收文件的操作";
}  // namespace tovi
