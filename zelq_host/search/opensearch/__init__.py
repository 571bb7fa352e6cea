"""The engine over an OpenSearch cluster: the same commands, hits, totals and order as the
embedded index, for a collection too large for one machine or shared by many searchers."""
