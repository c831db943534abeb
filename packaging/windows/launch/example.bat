@echo off
rem An example batch file for the Marquo voice bridge's "Run" command.
rem
rem "Run NAME" (the Run Batch phrases are "Run" and "Batch" unless you changed
rem them) runs launch\NAME.bat from the bridge's folder, hidden, with that
rem folder as the working folder: "Run Example" runs this file. Copy it under
rem the name you will say, for example backglass.bat for "Run Backglass", and
rem put your own commands in place of the line at the end. To start a
rem program, for instance:
rem
rem   start "" "C:\Cabinet\Tools\SomeTool.exe"
rem
rem This example only notes when it last ran, in launch-example.txt beside the
rem bridge.
echo The example batch file ran on %DATE% at %TIME%.> launch-example.txt
