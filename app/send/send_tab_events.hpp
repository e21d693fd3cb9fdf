// What the Send tab hears from outside its widgets: paths dropped on the window, the
// application's lifecycle, and piped standard input.
#pragma once

namespace zorv::app {

class SendTab;
struct SendAdders;

// Drops on the window go to this build's drop handler; lifecycle changes are logged and bring
// the queue up to date. Both end with the build's page.
void installSendTabEvents(SendTab& tab);
// Copies standard input into a temporary file on a worker and queues it.
void queueStdin(const SendAdders& adders);

}  // namespace zorv::app
