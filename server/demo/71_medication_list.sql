-- The demo practice's printed medication list: a LaTeX template that names
-- the patient and lists the current medication (asked for at the first print).

INSERT INTO ref.paperwork_templates (fk_template_type, name_short, name_long, external_version, engine, in_use,
                                     filename, data)
VALUES
    ((SELECT pk FROM ref.form_types WHERE name = 'medication list'), 'Medikationsliste', 'Medikationsliste', '1.0',
     'L', true, 'medikationsliste.tex',
     convert_to(E'\\documentclass[a4paper,11pt]{article}\n' ||
                E'\\usepackage[utf8]{inputenc}\n' ||
                E'\\usepackage[T1]{fontenc}\n' ||
                E'\\begin{document}\n' ||
                E'\\section*{Medikation von $<firstname>$ $<lastname>$}\n' ||
                E'$<current_meds_table::latex>$\n' ||
                E'\\end{document}\n', 'UTF8'));
