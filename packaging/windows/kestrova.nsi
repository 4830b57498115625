; Kestrova's Windows installer, made on Linux with NSIS by scripts/make-installer:
;   makensis -DVERSION=0.6.0 -DSTAGE=<folder> -DOUTFILE=<setup.exe> kestrova.nsi
; STAGE holds kestrova.exe, README.md, COPYRIGHT.txt and the extension folder.
;
; Per user, no administrator rights: the program goes to
; %LOCALAPPDATA%\Programs\Kestrova, that folder onto the user's PATH, a Start-menu
; folder with the README and the extension folder, the native-messaging registration
; for the browsers found (kestrova.exe install), and an uninstaller listed under
; "Installed apps". The data folder (%LOCALAPPDATA%\Kestrova: models, logs) is the
; program's own and outlives an upgrade; the uninstaller removes it only when asked
; (/PURGE in silent mode). /S installs and uninstalls silently.
Target amd64-unicode
SetCompressor /SOLID lzma
!include "FileFunc.nsh"
!include "WinMessages.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${StrStr}
${UnStrRep}

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be given with -D"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrova"

Name "Kestrova ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Kestrova"
ShowInstDetails show
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Kestrova"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Kestrova ${VERSION} setup"
VIAddVersionKey "CompanyName" "The Kestrova developers"
VIAddVersionKey "LegalCopyright" "2026 The Kestrova developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Kestrova"
  SetOutPath "$INSTDIR"
  File "${STAGE}\kestrova.exe"
  File "${STAGE}\README.md"
  File "${STAGE}\COPYRIGHT.txt"
  ; An upgrade replaces the extension folder as a whole: no file of an older one stays.
  RMDir /r "$INSTDIR\extension"
  SetOutPath "$INSTDIR\extension"
  File /r "${STAGE}\extension\*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The folder onto the user's PATH, once.
  ReadRegStr $0 HKCU "Environment" "Path"
  ${StrStr} $1 ";$0;" ";$INSTDIR;"
  ${If} $1 == ""
    ${If} $0 == ""
      WriteRegExpandStr HKCU "Environment" "Path" "$INSTDIR"
    ${Else}
      WriteRegExpandStr HKCU "Environment" "Path" "$0;$INSTDIR"
    ${EndIf}
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\Kestrova"
  CreateShortcut "$SMPROGRAMS\Kestrova\Kestrova README.lnk" "$INSTDIR\README.md"
  CreateShortcut "$SMPROGRAMS\Kestrova\Kestrova extension folder.lnk" "$INSTDIR\extension"

  ; The native-messaging registration, for each browser found (Chrome when none is).
  StrCpy $2 ""
  ReadRegStr $0 HKLM "Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe" ""
  ${If} $0 != ""
    nsExec::ExecToLog /TIMEOUT=60000 '"$INSTDIR\kestrova.exe" install --browser edge'
    Pop $1
    StrCpy $2 "1"
  ${EndIf}
  EnumRegKey $0 HKCU "Software\Chromium" 0
  ${If} $0 != ""
    nsExec::ExecToLog /TIMEOUT=60000 '"$INSTDIR\kestrova.exe" install --browser chromium'
    Pop $1
    StrCpy $2 "1"
  ${EndIf}
  ReadRegStr $0 HKLM "Software\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe" ""
  ReadRegStr $3 HKCU "Software\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe" ""
  ${If} $0 != ""
  ${OrIf} $3 != ""
  ${OrIf} $2 == ""
    nsExec::ExecToLog /TIMEOUT=60000 '"$INSTDIR\kestrova.exe" install --browser chrome'
    Pop $1
  ${EndIf}

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Kestrova"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "The Kestrova developers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestrova.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; The data folder (models, logs) goes only when asked: /PURGE, or yes to the question.
  StrCpy $1 ""
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $2
  ${IfNot} ${Errors}
    StrCpy $1 "1"
  ${ElseIf} ${Silent}
    StrCpy $1 ""
  ${Else}
    MessageBox MB_YESNO|MB_ICONQUESTION "Remove the downloaded models and Kestrova's data folder too?" /SD IDNO IDNO keep
    StrCpy $1 "1"
    keep:
  ${EndIf}
  ${If} $1 == "1"
    nsExec::ExecToLog /TIMEOUT=60000 '"$INSTDIR\kestrova.exe" uninstall --browser all --purge --yes'
  ${Else}
    nsExec::ExecToLog /TIMEOUT=60000 '"$INSTDIR\kestrova.exe" uninstall --browser all'
  ${EndIf}
  Pop $0

  ReadRegStr $0 HKCU "Environment" "Path"
  ${UnStrRep} $0 ";$0;" ";$INSTDIR;" ";"
  ; (The two separators added above come off again.)
  StrCpy $0 $0 "" 1
  StrCpy $0 $0 -1
  ${If} $0 == ""
    DeleteRegValue HKCU "Environment" "Path"
  ${Else}
    WriteRegExpandStr HKCU "Environment" "Path" "$0"
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000

  Delete "$SMPROGRAMS\Kestrova\Kestrova README.lnk"
  Delete "$SMPROGRAMS\Kestrova\Kestrova extension folder.lnk"
  RMDir "$SMPROGRAMS\Kestrova"
  RMDir /r "$INSTDIR\extension"
  Delete "$INSTDIR\kestrova.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\COPYRIGHT.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
