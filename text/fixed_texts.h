// The few texts the pages write themselves rather than take from the language file. The window and
// ixa-admin show the same words for the same outcomes, so they live here once (UTF-8).
#pragma once

// The reset PIN page's success message.
inline constexpr char kUnlockedText[] = "Mở khóa mã PIN thành công!";
// The unlock code page's warnings for an empty challenge and an empty SO PIN.
inline constexpr char kEnterChallengeText[] = "Vui lòng nhập mã ngẫu nhiên";
inline constexpr char kEnterSoPinText[] = "Vui lòng nhập SOPIN";
