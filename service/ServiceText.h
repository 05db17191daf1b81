#pragma once
// The daemon's event-log texts (Japanese, as the administrator reads them).

namespace telvane::service {

inline constexpr const char* kOpenError = "データベースオープンエラー";
inline constexpr const char* kIncomingError = "受信ログの書き込みに失敗しました。";
inline constexpr const char* kOutgoingError = "送信ログの書き込みに失敗しました。";
inline constexpr const char* kChargeError = "料金・終了時間書き込みに失敗しました。";
inline constexpr const char* kReceiveError = "REVuzezud Receive Error";
inline constexpr const char* kOutage =
    "データベースに接続できません。再接続まで通話記録を保存します。";
// A database that leaves one of the recorder's calls unanswered this long (ms) counts as
// an outage too.
inline constexpr const char* kNoAnswer = "データベースが応答しません (";
// The server is there but takes no call records; each names its cause.
inline constexpr const char* kFullOutage =
    "データベースの容量が足りないか書き込みエラーです。書き込めるまで通話記録を保存します。";
inline constexpr const char* kReadOnlyOutage =
    "データベースが読み取り専用です。書き込めるまで通話記録を保存します。";
inline constexpr const char* kPrivilegeOutage =
    "データベースの権限がありません。権限が与えられるまで通話記録を保存します。";
inline constexpr const char* kLockOutage =
    "データベースのロック待ちが時間切れになりました。書き込めるまで通話記録を保存します。";
inline constexpr const char* kUnknownOutage =
    "データベースが通話記録を受け付けません。書き込めるまで通話記録を保存します。";
inline constexpr const char* kSchemaOutage =
    "通話記録の表または列がありません。直るまで通話記録を保存します。";
inline constexpr const char* kSpoolError = "通話記録を保存できませんでした。";
inline constexpr const char* kRejected = "データベースが受け付けない通話記録を退避しました: ";
inline constexpr const char* kListenError = "待ち受けポートを開けません: ";
inline constexpr const char* kConfigError = "設定ファイルを読めません: ";

} // namespace telvane::service
