// Message sequences of the agent as a page receives them, written out from the agent's run
// sequence and its speed and efficiency wrappers, for the page client's tests.
#pragma once

#include <string>
#include <vector>

namespace zorvi::pagecli::testing {

inline constexpr char kVersionReply[] =
    "%%030100024901020000"
    "5.46";
inline constexpr char kProceed[] = "%%010100025101000000";
inline constexpr char kStartMessage[] = "%%010100010100020000";
inline constexpr char kInitialising[] = "%%010100010100000000";
inline constexpr char kConnecting[] = "%%010100010200000000";
inline constexpr char kWaitingForServer[] = "%%010100010300000000";
inline constexpr char kNextDirection[] = "%%010100010101020000";
inline constexpr char kProgressDone[] = "%%010100010401020023100";

inline constexpr char kDownloadResult[] =
    "%%010100010701020000100"
    "&dir=d&bw=931400&qos=98.7&line=950000&mp=12&ap=3&fi=0&auc=0&muc=1.5&type=socket"
    "&sktused=1&tr=1&rsam=1,2,4&sa=1000,12,931.4,98.0;500,1,450.0,2.0;&sas=&ha=931.400000"
    "&dtt=1,2,3&dtb=1000,2000,3000&rmin=1&ravg=2&rmax=4&init=01";
inline constexpr char kUploadResult[] =
    "%%010100010701020000100"
    "&dir=u&bw=412030&qos=99.1&line=420000&mp=8&ap=2&route=960000&fi=0&auc=0&muc=1.0"
    "&type=socket&sktused=1&mtu=1500&pktooo=0&byteooo=0&pktoutwin=0&byteoutwin=0"
    "&duponlypkts=0&duponlybyte=0&partduppkts=0&partdupbytes=0&crc=0&badoff=0"
    "&pktstooshort=0&probesrec=0&winupsent=3&byteslost=0&losse=0&losst=0&lossb=0&tr=1"
    "&rsam=1,3,5&sa=500,20,412.0,100.0;&sas=&ha=412.000000&dtt=1,2&dtb=500,600"
    "&rmin=1&ravg=2&rmax=5";
inline constexpr char kAudit[] =
    "%%010100015001020000&ad=\nSpeed Test Audit\n----------------\nZorvi Version: 546\n"
    "Duration: 2000ms\nReceive Buffer: 65535\n----------------\n\nSpeed test complete, 2 runs";
inline constexpr char kReportId[] = "%%030100012001020000&repid=1234";
inline constexpr char kServerUnreachable[] =
    "%%010100040001020000The test server cannot be reached. This could be down to a loss of "
    "Internet/Network connectivity. Please contact the test provider and report the issue.";

inline std::string Progress(const char* percent, const char* kbps, char dir) {
  return std::string("%%010100010401020023") + percent + "cbw=" + kbps + "&d=" + dir;
}

// A speed test of both directions that ran and posted its report.
inline std::vector<std::string> TwoDirectionRun() {
  std::vector<std::string> m = {
      "Speed test created", "Test Params: !!000000000012020000testtype=speed",
      kStartMessage,        kInitialising,
      kInitialising,        kConnecting,
      kWaitingForServer};
  for (const char* p : {"000", "052", "052", "097"}) {
    m.push_back(Progress(p, "931400", 'd'));
  }
  m.push_back(kProgressDone);
  m.push_back(kDownloadResult);
  m.push_back(kNextDirection);
  m.push_back(Progress("040", "-1", 'u'));
  m.push_back(Progress("080", "412030", 'u'));
  m.push_back(kProgressDone);
  m.push_back(kUploadResult);
  m.push_back(kAudit);
  m.push_back(kReportId);
  return m;
}

// A speed test whose test server could not be reached: both directions end without results,
// then the engine's error (400), the audit and the report id of what could be posted.
inline std::vector<std::string> ServerUnreachableRun() {
  return {"Speed test created",
          kStartMessage,
          kConnecting,
          kProgressDone,
          "%%010100010701020000100&rmin=0&ravg=0&rmax=0&init=01",
          kNextDirection,
          kProgressDone,
          "%%010100010701020000100&rmin=0&ravg=0&rmax=0",
          kServerUnreachable,
          kAudit,
          "%%030100012001020000&repid=-1"};
}

// What the agent answers a test type it does not know.
inline std::vector<std::string> UnknownTypeRun() {
  return {"%%010100010201020000", "%%010100010701020000", "%%010100012001020000"};
}

// An efficiency test with a group id: one result without "dir", the six-decimal forms.
inline std::vector<std::string> EfficiencyRun() {
  return {"Speed test created",
          kStartMessage,
          "%%010100010401020023050cbw=880000",
          kProgressDone,
          std::string("%%010100010701020000100&bw=900000&qos=97.500000&line=950000&mp=10&ap=2"
                      "&route=990000&fi=1&auc=1&muc=2.000000&type=http&tr=1&rmin=1&ravg=2&rmax=3"
                      "&rnum=3&rsam=1,2,3"),
          kAudit,
          "%%030100012001020000repid=77&gid=5&tot=1"};
}

}  // namespace zorvi::pagecli::testing
