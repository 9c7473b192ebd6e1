// The control ids of the status dialog and the about box, as their templates
// in ui/resources.cpp number them. The engine, the run control and the
// headless window backend address the status dialog's controls too, so this
// header stands beside the layers and includes nothing: any of them may
// include it without reaching up into ui/.
#pragma once

namespace mirrovel {

enum StatusControl : int {
  kStatusAbortButton = 3,  // "&Quit Now" once the run is over
  kStatusInfoButton = 100,
  kStatusActivity = 103,  // what the run is doing
  kStatusLeftPath = 105,
  kStatusRightPath = 106,
  kStatusFilesCopied = 108,
  kStatusDirsProcessed = 109,
  kStatusElapsedTime = 110,
  kStatusFilesDeleted = 111,
  kStatusProfileName = 112,
  kStatusKBytesCopied = 113,
  kStatusHelpButton = 998,
  kStatusFirstFramePanel = 401,
  kStatusLastFramePanel = 404,
};

// The status dialog's one-second timer, which drives its clock.
constexpr unsigned kStatusClockTimer = 1;

enum AboutControl : int {
  kAboutOkButton = 1,
  kAboutText = 100,  // the product line and what follows it
  kAboutPlatform = 102,
  kAboutBuild = 103,
  kAboutFirstFramePanel = 401,
  kAboutLastFramePanel = 403,
};

}  // namespace mirrovel
