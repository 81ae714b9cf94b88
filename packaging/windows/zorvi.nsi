; The Windows installer, zorvi-setup.exe (scripts/build-windows runs makensis on it):
; installs zorvi.exe to Program Files\Zorvi and registers the service with the agent's own
; "install" word; the uninstaller removes the service with "uninstall" before the files.
;
;   makensis -DVERSION=5.46 -DPROGRAM=dist/zorvi.exe -DOUTFILE=dist/zorvi-setup.exe zorvi.nsi
; A 64-bit installer like the program it installs (and one that Wine's 64-bit loader runs).
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined (-DVERSION=5.46)"
!endif
!ifndef PROGRAM
  !error "PROGRAM is not defined (-DPROGRAM=path/to/zorvi.exe)"
!endif
!ifndef OUTFILE
  !define OUTFILE "zorvi-setup.exe"
!endif

!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zorvi"

Name "Zorvi ${VERSION}"
OutFile "${OUTFILE}"
; The service is installed for the machine: administrators only.
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\Zorvi"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
FunctionEnd

Section "Zorvi"
  SetOutPath "$INSTDIR"
  ; An earlier version's service holds its zorvi.exe open: it goes first.
  ${If} ${FileExists} "$INSTDIR\zorvi.exe"
    DetailPrint "Removing the service of the earlier version"
    ExecWait '"$INSTDIR\zorvi.exe" uninstall'
  ${EndIf}
  File "/oname=zorvi.exe" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  DetailPrint "Registering the service"
  ExecWait '"$INSTDIR\zorvi.exe" install' $0
  ${If} $0 != 0
    DetailPrint "zorvi.exe install ended with code $0"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The Zorvi service could not be registered (code $0)."
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Zorvi"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  DetailPrint "Removing the service"
  ExecWait '"$INSTDIR\zorvi.exe" uninstall'
  Delete "$INSTDIR\zorvi.exe"
  ; What the agent wrote beside itself.
  Delete "$INSTDIR\log.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
