@echo off
rem The custom command of the Marquo voice bridge.
rem
rem "Function Custom" (or "Do Custom") runs this file from the bridge's folder,
rem hidden, with that folder as the working folder. Like every function
rem command it is carried out only while the frontend is running. Put your
rem own commands below; as it stands it does nothing.
