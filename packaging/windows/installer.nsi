; The Windows installer of the Marquo voice bridge, made by scripts/package.sh
; with NSIS:
;
;   makensis -DVERSION=1.0.0 -DSTAGE=DIR -DICON=FILE -DOUTFILE=FILE installer.nsi
;
; STAGE holds the files of the zip (the programs, the guide, the licence,
; launch\example.bat and customvoice.bat). The installer is for the current
; user and needs no administrator rights: the program keeps its settings
; beside itself, so it lives in a folder the user can write. /S installs
; and uninstalls silently (keeping the settings); /D= picks the folder.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION
  !error "VERSION must be defined"
!endif
!ifndef STAGE
  !error "STAGE must be defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE must be defined"
!endif
!ifndef ICON
  !error "ICON must be defined"
!endif

!define PRODUCT "Marquo Voice Bridge"
!define PUBLISHER "Marquo voice bridge developers"
!define PROGRAM "MarquoGoogInt.exe"
; The bridge's main window: its class and caption.
!define WINDOW_CLASS "TMarquoGoogInt"
!define WINDOW_CAPTION "MarquoGoogInt"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MarquoVoiceBridge"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the last installation went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) 2026 the ${PUBLISHER}. MIT licence."

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start the bridge now"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\Guide.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Show the guide"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Ends the bridge that runs from $INSTDIR the way its tray menu's "close"
; does (WM_CLOSE to its main window), so it says goodbye to the broker
; before its files are replaced or removed. A copy started from another
; folder is left alone. The bridge ends within a second; one that has not
; after 15 s is stopped, so the files can be replaced.
!macro CLOSE_RUNNING_BRIDGE UN
Function ${UN}CloseRunningBridge
  StrCpy $R1 0
  ${Do}
    FindWindow $R0 "${WINDOW_CLASS}" "${WINDOW_CAPTION}" 0 $R1
    ${If} $R0 == 0
      ${Break}
    ${EndIf}
    StrCpy $R1 $R0
    System::Call "user32::GetWindowThreadProcessId(p R0, *i .R2)"
    ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE
    System::Call "kernel32::OpenProcess(i 0x00101001, i 0, i R2) p .R3"
    ${If} $R3 != 0
      System::Call "kernel32::QueryFullProcessImageNameW(p R3, i 0, w .R5, *i ${NSIS_MAX_STRLEN} R4) i .R6"
      ${If} $R6 <> 0
      ${AndIf} $R5 == "$INSTDIR\${PROGRAM}"
        DetailPrint "Closing the running bridge"
        SendMessage $R0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
        System::Call "kernel32::WaitForSingleObject(p R3, i 15000) i .R6"
        ${If} $R6 <> 0
          DetailPrint "The bridge did not end; stopping it"
          System::Call "kernel32::TerminateProcess(p R3, i 1)"
          System::Call "kernel32::WaitForSingleObject(p R3, i 5000)"
        ${EndIf}
        System::Call "kernel32::CloseHandle(p R3)"
        ; One copy runs per folder.
        ${Break}
      ${EndIf}
      System::Call "kernel32::CloseHandle(p R3)"
    ${EndIf}
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_BRIDGE ""
!insertmacro CLOSE_RUNNING_BRIDGE "un."

Section "Marquo Voice Bridge" SecProgram
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  Call CloseRunningBridge

  File "${STAGE}/${PROGRAM}"
  File "${STAGE}/marquo-probe.exe"
  File "${STAGE}/Guide.txt"
  File "${STAGE}/LICENSE.txt"
  ; The owner's own batch files are never replaced: the examples go only
  ; where there are none.
  ${IfNot} ${FileExists} "$INSTDIR\launch\*.*"
    SetOutPath "$INSTDIR\launch"
    File "${STAGE}/launch/example.bat"
    SetOutPath "$INSTDIR"
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\customvoice.bat"
    File "${STAGE}/customvoice.bat"
  ${EndIf}

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
  ; The section below puts it back when it is chosen.
  Delete "$SMSTARTUP\${PRODUCT}.lnk"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Start with Windows" SecStartup
  SetShellVarContext current
  CreateShortCut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.CloseRunningBridge

  Delete "$INSTDIR\${PROGRAM}"
  Delete "$INSTDIR\marquo-probe.exe"
  Delete "$INSTDIR\Guide.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\Uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; The settings and the batch files are the owner's: kept unless asked
  ; for, and always in a silent uninstall.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Also remove your settings (MarquoGoogSettings.ini), customvoice.bat and the launch folder with your batch files?" \
    /SD IDNO IDNO keep
    Delete "$INSTDIR\MarquoGoogSettings.ini"
    Delete "$INSTDIR\customvoice.bat"
    RMDir /r "$INSTDIR\launch"
  keep:
  ; Only an empty folder goes.
  RMDir "$INSTDIR"
SectionEnd
