"""The search engine: the command language (`syntax`), how text is compared and indexed
(`text`), the full-text index and the search in it (`ranked`), the records' tables (`sql`),
the records (`records`), the collection that runs the searches (`collection`), and the import
of a user's file (`reading` its lines, `fields` and `dates` for each record's fields, then
`importer`).

Nothing here knows of the window, the worker or the files of a job; it uses only the standard
library, tantivy for the full-text index and tqdm for the progress of an import.  `workfolder`
and `system_errors` sit here, at the bottom, because the index of an import lives in the
working folder and its failures are told in the user's words, and both are used again by the
layers above.
"""
