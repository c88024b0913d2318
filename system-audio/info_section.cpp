// The program's identity and the reasons it gives for using the microphone and the system's
// sound, as a property list in a section of its own: packaging and permission tools read it
// from the file (readelf -p .pavrel.info_plist) without running the program.

[[gnu::used, gnu::section(".pavrel.info_plist")]] static const char kPavrelInfoPlist[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.pavrel.system-audio</string>
	<key>CFBundleName</key>
	<string>PavrelSystemAudio</string>
	<key>CFBundleShortVersionString</key>
	<string>)" PAVREL_VERSION R"(</string>
	<key>NSMicrophoneUsageDescription</key>
	<string>Orvane需要访问麦克风以生成会议记录。</string>
	<key>NSAudioCaptureUsageDescription</key>
	<string>Orvane需要录制系统声音以生成会议记录。</string>
</dict>
</plist>
)";
