#ifndef TARNWICK_NOUI_H
#define TARNWICK_NOUI_H

#include <string>

struct bilingual_str;

/**
 * The daemon's handlers of the user-interface notifications: messages go to standard error and the
 * debug log, start-up progress to the log, and questions are never asked (they are shown as a
 * message and answered false).
 */

//! Writes the message to standard error with its style's prefix, escaped as the log escapes it
//! (one line, ending in one line break), and logs it unless the style has the secure bit. Answers
//! false.
bool noui_ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style);
//! Shows the non-interactive message as a message box would and answers false.
bool noui_ThreadSafeQuestion(const bilingual_str& message, const std::string& non_interactive_message,
                             const std::string& caption, unsigned int style);
void noui_InitMessage(const std::string& message);

//! Connects the console handlers to the message-box, question and init-message signals. Handlers
//! attached before are not disconnected, so calling this twice shows every message twice.
void noui_ConnectHandlers();
//! Replaces the attached handlers with the redirect ones, which write to the log only.
void noui_ConnectRedirectHandlers();
//! Replaces the attached handlers with the console ones again.
void noui_ReconnectHandlers();

//! Log-only handlers: "caption: text" at info level (nothing for a message with the secure bit),
//! nothing to standard error. Answer false.
bool noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, const std::string& caption, unsigned int style);
bool noui_ThreadSafeQuestionRedirect(const bilingual_str& message, const std::string& non_interactive_message,
                                     const std::string& caption, unsigned int style);
void noui_InitMessageRedirect(const std::string& message);

#endif // TARNWICK_NOUI_H
