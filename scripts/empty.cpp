// kuvzcore is built from the object files of its parts; this file gives the target a source.
