// The user-facing texts and report fields that differ on this Linux build
// because they name the operating system or one of its facilities. Kept in
// one place so that every such text can be found and reviewed together;
// platform_keyring.cpp, the router's capability report, the diagnostics
// report and the toolbox's requirement records use them.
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

// The toolbox asks the desktop (GIO associations) for default applications,
// finds Ghostscript as `gs`, reads text with the system's recogniser and
// runs its own CPU HEIC helper: no Windows settings or programs are named.
namespace tovi {
inline constexpr const char* kDefaultApplicationLabel = "系统默认应用";
inline constexpr const char* kDefaultApplicationMissing =
    "未找到此类文件的默认应用，请先安装并在系统设置中关联；此操作只外部打开文件";
inline constexpr const char* kGhostscriptMissing = "请安装 Ghostscript，并将 gs 加入 PATH";
inline constexpr const char* kSystemOcrLabel = "系统文字识别";
inline constexpr const char* kSystemOcrUnavailable = "系统文字识别暂不可用";
inline constexpr const char* kHeifHelperMissing = "当前安装缺少 CPU HEIC 编解码组件";
}  // namespace tovi

// Downloads run Debian's curl program (or one bundled under native/bin),
// not the one in the Windows system folder.
namespace tovi {
inline constexpr const char* kCurlMissing = "找不到 curl 程序";
inline constexpr const char* kCurlInvalid = "curl 程序无效";
}  // namespace tovi

// PDF pages are rendered by poppler and cairo, and the text helper reads the
// text layer through poppler: no Windows PDF service is named, and the text
// helper's probe reports the poppler it is built against (the version is
// checked against poppler's own headers when the helper compiles).
namespace tovi {
inline constexpr const char* kPdfSelectionRefused = "poppler PDF 组件支持渲染和分页，尚不支持 PDF 文本层选择";
inline constexpr const char* kPdfRenderFailed = "poppler PDF 页面渲染失败";
inline constexpr const char* kPdfPngInvalid = "cairo 未返回有效 PNG";
inline constexpr const char* kPdfTextEngine = "poppler";
inline constexpr const char* kPdfTextEngineVersion = "22.12.0";
}  // namespace tovi

// The crop tool's geometry road has no system subject detection here: the
// sentence names this system where it would name Windows.
namespace tovi {
inline constexpr const char* kSubjectCropUnsupported =
    "主体识别裁剪需要 macOS Vision，Linux 当前支持中心或自由坐标裁剪";
}  // namespace tovi

// The desktop program: programs have no ".exe".
namespace tovi {
inline constexpr const char* kCoreProgramName = "tovi-core";
inline constexpr const char* kCoreProgramMissing = "找不到 tovi-core，请重新安装完整的 ToviDesign 安装包";
}  // namespace tovi

// Toolbox extensions open files with the desktop's default application
// (GIO associations), not a Windows one.
namespace tovi {
inline constexpr const char* kExtensionDefaultAppMissing = "此扩展后缀没有可用的系统默认应用；不会提供内置快速查看渲染";
inline constexpr const char* kExtensionOpenDescription = "使用系统默认应用打开文件；不提供系统快速查看渲染";
inline constexpr const char* kFileDefaultAppMissing = "此文件后缀尚未关联可用的系统默认应用";
inline constexpr const char* kDefaultAppLaunchFailed = "系统默认应用启动失败";
inline constexpr const char* kOpenedWithDefaultApp = "已使用系统默认应用打开文件";
inline constexpr const char* kNativeInspectorMissing = "当前宿主未提供独立检查窗口，请安装完整新版桌面应用";
}  // namespace tovi

// Text recognition runs Tesseract in the helper tovi-ocr: the sentences name
// Tesseract and its language data where they would name the Windows
// recogniser, its language packs or the MSIX package. The helper and the
// toolbox both take them from here.
namespace tovi {
inline constexpr const char* kOcrHelperMissing = "当前安装缺少 Tesseract 文字识别组件，请安装完整的 ToviDesign 安装包";
inline constexpr const char* kOcrHelperIncompatible = "Tesseract 文字识别组件版本不兼容";
inline constexpr const char* kOcrHelperStateInvalid = "Tesseract 文字识别组件状态无效";
inline constexpr const char* kOcrReplyInvalid = "Tesseract OCR 返回格式无效";
inline constexpr const char* kOcrReplyWithoutText = "Tesseract OCR 未返回文字结果";
inline constexpr const char* kOcrLanguagesUnreadable = "无法读取已安装的 Tesseract 语言数据";
inline constexpr const char* kOcrNoLanguage = "Tesseract 尚未安装文字识别语言包，请安装 tesseract-ocr-eng 等语言数据包";
inline constexpr const char* kOcrEngineFailed = "无法创建 Tesseract 文字识别引擎，请检查已安装的识别语言包";
inline constexpr const char* kOcrRecognitionFailed = "Tesseract 文字识别失败";
}  // namespace tovi

// The upscaler's CPU program is this system's own x86-64 ELF build, and the
// GPU program the user picks has no ".exe" name here.
namespace tovi {
inline constexpr const char* kEsrganCpuMissing = "当前安装缺少 Linux x86-64 Real-ESRGAN CPU 推理组件";
inline constexpr const char* kEsrganCpuRequirement = "已包含原版 Real-ESRGAN 权重，使用 Linux x86-64 CPU 离线运行";
inline constexpr const char* kEsrganProgramName = "请选择 realesrgan-ncnn-vulkan 原生程序";
inline constexpr const char* kEsrganProgramNotNative =
    "所选文件必须是当前平台的原生可执行程序（Linux x86-64 ELF），不能是脚本或动态库";
}  // namespace tovi

// The offline image models run on the ONNX Runtime that ships beside
// tovi-vision as a Linux shared library; no Windows program or DLL is named.
namespace tovi {
inline constexpr const char* kVisionHelperMissing = "当前安装缺少 Linux x86-64 本机图片模型组件，请安装完整版";
inline constexpr const char* kVisionRuntimeVersion = "1.30.0";
inline constexpr const char* kVisionRuntimeFiles[] = {"libonnxruntime.so.1"};
inline constexpr const char* kVisionRuntimeNotice =
    "- Runtime: ONNX Runtime CPU 1.30.0 (MIT), shipped as libonnxruntime.so.1 beside the tovi-vision helper.";
}  // namespace tovi

// Format extensions and Live Photo previews open files with the desktop's
// default application (GIO associations) and show a combined preview of
// their own: the sentences name this system where they would name Windows.
namespace tovi {
inline constexpr const char* kOfficeFormatDescription = "使用已关联的系统默认应用打开文档；不提供内置 Office 渲染。";
// "{}" stands for the lower-cased extension without its dot.
inline constexpr const char* kFormatDefaultAppMissing = "系统没有为 .{} 配置可用的默认应用，请先安装并关联该格式";
inline constexpr const char* kFormatDefaultAppLaunchFailed = "无法启动此格式的系统默认应用";
inline constexpr const char* kOfficeOpened = "已使用系统默认应用打开文档；此操作不提供内置 Office 渲染";
inline constexpr const char* kLivePreviewMessage =
    "已核对照片与 MOV 的配对标识和照片时间点；这是本机组合预览，不生成或改写 Apple 实况照片。";
}  // namespace tovi

// The installed program's folders are the XDG base folders, not a signed
// package's application data: the library location's sentences name no
// package format or Windows folder.
namespace tovi {
inline constexpr const char* kAppDataUnreadable = "无法读取当前应用数据目录，未回退到旧资料库";
inline constexpr const char* kLegacyAppDataUnreadable = "无法定位旧版本地应用数据目录，已停止自动选择资料库";
inline constexpr const char* kPackageIdentityInvalid = "系统返回了无效的资料库身份";
inline constexpr const char* kPackageIdentityMissing = "缺少安装包身份";
inline constexpr const char* kSwitchNeedsInstalledRun = "资料库切换仅用于已安装的应用";
}  // namespace tovi

// The desktop program's files going out: the Downloads folder is the XDG
// user folder, files are shown in the desktop's file manager, and drags
// are the toolkit's own.
namespace tovi {
inline constexpr const char* kDownloadsUnreadable = "无法读取系统的下载目录";
inline constexpr const char* kDownloadsNotText = "系统下载目录包含无法读取的字符";
inline constexpr const char* kDownloadsInvalid = "系统返回了无效的下载目录";
inline constexpr const char* kRevealPathNotText = "文件路径编码无法用于文件管理器";
inline constexpr const char* kRevealShowFailed = "文件管理器无法显示该文件或目录";
inline constexpr const char* kDragOutFailed = "系统文件拖放失败";
}  // namespace tovi

// Pinning a window above the others is asked of the window manager
// (_NET_WM_STATE_ABOVE), which may refuse or be missing.
namespace tovi {
inline constexpr const char* kPinChangeFailed = "窗口管理器未能更改窗口置顶状态";
inline constexpr const char* kPinNotApplied = "窗口管理器未应用窗口置顶状态";
// The tray icon is a StatusNotifierItem, shown only where a host exists.
inline constexpr const char* kTrayUnavailable = "系统托盘不可用：";
}  // namespace tovi

// Screen and sound capture read X11 windows and monitors over XCB and the
// PulseAudio server (or PipeWire's PulseAudio server) through libpulse: the
// sentences name the GTK main thread and the sound server where they would
// name a Windows UI STA thread or Windows' audio, and there is no
// per-process loopback to offer.
namespace tovi {
inline constexpr const char* kCapturePickerNeedsUiThread = "系统截图选择器需要应用 GTK 主线程";
inline constexpr const char* kRecordingPickerNeedsUiThread = "录屏选择器需要应用 GTK 主线程";
inline constexpr const char* kRecordingUnsupported = "当前X11显示或图形设备不支持系统录屏";
inline constexpr const char* kSnapshotUnsupported = "当前 X11 显示或图形设备不支持系统截图";
inline constexpr const char* kAudioDeviceOpenFailed =
    "无法打开所选音频设备，请检查PulseAudio声音服务的录音权限或设备连接";
inline constexpr const char* kProcessLoopbackUnsupported =
    "当前PulseAudio声音服务不支持进程回环音频（没有按进程录音的回环源）";
inline constexpr const char* kAudioEndpointsUnreadable = "无法查询系统音频端点";
}  // namespace tovi

// A folder where another file system is mounted leads elsewhere, as a
// Windows reparse point would: the sentences say mount point.
namespace tovi {
inline constexpr const char* kReservedPathMount = "采集预留路径不能是挂载点";
inline constexpr const char* kRecyclePathMount = "待撤回路径含挂载点，已保留原文件";
inline constexpr const char* kControlDbSpecialFile = "控制数据库不是普通文件（而是设备、管道或套接字），已停止启动";
}  // namespace tovi

// The desktop program's own crash receipts stand in for the system's event
// log, and a crash is a signal (SIGSEGV), not an exception code: the labels
// of the three host events name the desktop program.
namespace tovi {
inline constexpr const char* kHostUncleanExitLabel = "ToviDesign 桌面程序未正常退出";
inline constexpr const char* kHostAccessViolationLabel = "ToviDesign 桌面程序发生内存访问错误（SIGSEGV）";
inline constexpr const char* kHostNativeCrashLabel = "ToviDesign 桌面程序留下了原生崩溃记录";
}  // namespace tovi
